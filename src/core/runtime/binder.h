// Binds the arguments of one call to a parameter list, by the rules of a Python
// function: positionals first, then keywords in call order, then the positional
// count, then defaults and what is still missing. Pure C++: the caller resolves
// keyword names to parameter indices and materialises the slots itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace core::rt {

// A parameter list: `argcount` positional-or-keyword parameters, optionally
// followed by a `*` and a `**` collector. `names` holds every slot name in order.
struct Shape {
  std::vector<std::string> names;
  std::uint32_t argcount = 0;
  bool varargs = false;
  bool varkw = false;

  std::size_t slot_count() const { return argcount + (varargs ? 1 : 0) + (varkw ? 1 : 0); }
};

enum class BindFault {
  none,
  unexpected_keyword,   // `keyword`: index of the keyword argument
  multiple_values,      // `param`: index of the parameter given twice
  too_many_positional,  // `given`: number of positional arguments
  missing_positional,   // `missing`: indices of the parameters not given
};

struct BindOutcome {
  BindFault fault = BindFault::none;
  std::size_t keyword = 0;
  std::size_t param = 0;
  std::size_t given = 0;
  std::size_t ndefaults = 0;
  std::vector<std::size_t> missing;

  explicit operator bool() const { return fault == BindFault::none; }
};

// Marks a slot that no argument filled yet.
inline constexpr std::int32_t kUnset = INT32_MIN;

// Fills `source[0..argcount)`: an index >= 0 selects the call's argument of that
// index (positionals first, then the values of the keywords, as a vector call
// passes them); a negative value -(d + 1) selects default number d.
// `keyword_param[k]` is the parameter that keyword k names, or -1 for none;
// unknown keywords go to the `**` collector when there is one.
BindOutcome bind(const Shape& shape, std::size_t nargs, std::size_t nkw,
                 const std::int32_t* keyword_param, std::size_t ndefaults, std::int32_t* source);

// The TypeError text for a failed binding. Messages start with the function's
// name followed by "()"; `keyword_name` is the offending keyword's text.
std::string bind_message(const Shape& shape, std::string_view function_name,
                         const BindOutcome& outcome, std::string_view keyword_name = {});

}  // namespace core::rt
