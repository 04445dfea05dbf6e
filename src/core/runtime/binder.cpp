/*
 * Decides, for one call, which argument or default lands in each parameter slot, and words the
 * error when that cannot be done. The binding step writes only integers into the caller's array
 * and stops at the first fault, recording just the details that fault needs. The message step
 * later turns that outcome into text and must get the same parameter list, since the outcome holds
 * indices, not names. After a fault the array may be partly filled, so it is meaningful only when
 * binding succeeded.
 */
#include "core/runtime/binder.h"

#include <algorithm>
#include <cstdio>

namespace core::rt {

namespace {

// Every text a failed binding can produce, in one place.
constexpr const char* kTooMany = "%s() takes %s positional argument%s but %zu %s given";
constexpr const char* kRange = "from %zd to %u";
constexpr const char* kMissing = "%s() missing %zu required positional argument%s: %s";
constexpr const char* kUnexpected = "%s() got an unexpected keyword argument '%s'";
constexpr const char* kMultiple = "%s() got multiple values for argument '%s'";

template <class... A>
std::string format(const char* fmt, A... args) {
  // The first pass only measures. The second is given one byte more than the length, because
  // snprintf also writes a terminating null.
  int n = std::snprintf(nullptr, 0, fmt, args...);
  std::string out(static_cast<std::size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, fmt, args...);
  return out;
}

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'
std::string name_list(const Shape& shape, const std::vector<std::size_t>& indices) {
  std::string out;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    // Two names are joined by " and " without a comma; with three, i = 1 adds ", " and i = 2, the
    // last, adds ", and ".
    if (i > 0) out += indices.size() == 2 ? " and " : (i + 1 == indices.size() ? ", and " : ", ");
    out += '\'';
    out += shape.names[indices[i]];
    out += '\'';
  }
  return out;
}

}  // namespace

BindOutcome bind(const Shape& shape, std::size_t nargs, std::size_t nkw,
                 const std::int32_t* keyword_param, std::size_t ndefaults, std::int32_t* source) {
  BindOutcome out;
  const std::size_t argcount = shape.argcount;

  // 1. Positionals fill the first slots; the rest belong to the `*` collector.
  const std::size_t n = std::min(nargs, argcount);
  for (std::size_t i = 0; i < n; ++i) source[i] = static_cast<std::int32_t>(i);
  // The later steps tell an empty slot from a filled one by this mark alone.
  for (std::size_t i = n; i < argcount; ++i) source[i] = kUnset;

  // 2. Keywords in call order: unknown names go to `**` or fail, a filled slot fails.
  for (std::size_t k = 0; k < nkw; ++k) {
    const std::int32_t p = keyword_param[k];
    if (p < 0) {
      if (!shape.varkw) {
        out.fault = BindFault::unexpected_keyword;
        out.keyword = k;
        return out;
      }
      continue;
    }
    // Catches both a parameter already filled by position and one that two keywords name.
    if (source[p] != kUnset) {
      out.fault = BindFault::multiple_values;
      out.param = static_cast<std::size_t>(p);
      return out;
    }
    // Keyword values follow all the positionals, including those beyond argcount, hence nargs and
    // not n: after 2 positionals, keyword 1 is argument 3.
    source[p] = static_cast<std::int32_t>(nargs + k);
  }

  // 3. Too many positionals without a `*` collector.
  if (nargs > argcount && !shape.varargs) {
    // Reached only when no keyword failed, so a call with both faults reports the keyword.
    out.fault = BindFault::too_many_positional;
    out.given = nargs;
    out.ndefaults = ndefaults;
    return out;
  }

  // 4. Required slots from the given count up to the first defaulted one, then
  //    defaults fill the last slots that are still empty.
  if (n < argcount) {
    // Defaults belong to the last parameters, so m is the first defaulted index. It is signed
    // because more defaults than parameters make it negative.
    const std::ptrdiff_t m =
        static_cast<std::ptrdiff_t>(argcount) - static_cast<std::ptrdiff_t>(ndefaults);
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(n); i < m; ++i) {
      if (source[i] == kUnset) out.missing.push_back(static_cast<std::size_t>(i));
    }
    if (!out.missing.empty()) {
      out.fault = BindFault::missing_positional;
      return out;
    }
    for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(n), m);
         i < static_cast<std::ptrdiff_t>(argcount); ++i) {
      // With argcount 4 and 2 defaults, m is 2 and an empty slot 3 gets -(3 - 2) - 1 = -2, default
      // 1. The extra -1 keeps default 0 apart from argument 0.
      if (source[i] == kUnset) source[i] = -static_cast<std::int32_t>(i - m) - 1;
    }
  }
  return out;
}

std::string bind_message(const Shape& shape, std::string_view function_name,
                         const BindOutcome& outcome, std::string_view keyword_name) {
  const std::string fname(function_name);
  switch (outcome.fault) {
    case BindFault::none:
      return {};
    case BindFault::unexpected_keyword:
      return format(kUnexpected, fname.c_str(), std::string(keyword_name).c_str());
    case BindFault::multiple_values:
      return format(kMultiple, fname.c_str(), shape.names[outcome.param].c_str());
    case BindFault::too_many_positional: {
      std::string sig;
      bool plural = shape.argcount != 1;
      if (outcome.ndefaults > 0) {
        // A range takes the plural even when it ends at 1, as in "from 0 to 1 positional
        // arguments".
        plural = true;
        sig = format(kRange,
                     static_cast<std::ptrdiff_t>(shape.argcount) -
                         static_cast<std::ptrdiff_t>(outcome.ndefaults),
                     shape.argcount);
      } else {
        sig = std::to_string(shape.argcount);
      }
      return format(kTooMany, fname.c_str(), sig.c_str(), plural ? "s" : "", outcome.given,
                    outcome.given == 1 ? "was" : "were");
    }
    case BindFault::missing_positional:
      return format(kMissing, fname.c_str(), outcome.missing.size(),
                    outcome.missing.size() == 1 ? "" : "s",
                    name_list(shape, outcome.missing).c_str());
  }
  return {};
}

}  // namespace core::rt
