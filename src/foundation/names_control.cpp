// `_NamesControl`: unique names within one list.
#include "foundation/names_control.h"

#include "core/surface.h"
#include "foundation/text.h"

namespace core {

namespace names_control {

namespace {

// Filled as the last step of declare_names_control, so type() and make() have no class to give
// before that has run.
rt::Held g_type;

// The set is looked up on the instance at each call, so an instance whose `__init__` did not run
// fails here with the lookup's own error.
py::object names_of(py::handle control) {
  return control.attr(CORE_NAME("_names"));
}

bool contains(py::handle container, py::handle item) {
  // For a set this is a membership test, for a str a substring test; alike relies on the second.
  // -1 means that the comparison itself raised.
  int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

void init(py::handle self) {
  py::setattr(self, CORE_NAME("_names"), py::set());
}

// The names in use that contain `name` anywhere (case-sensitive).
py::list alike(py::handle control, py::handle name) {
  py::list found;
  for (py::handle used : names_of(control)) {
    if (contains(used, name)) found.append(used);
  }
  return found;
}

bool all_decimal(py::handle text) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
  // An empty text has no number in it. It turns up when a name in use ends with the searched name,
  // as "Item" split by "Item" leaves an empty last piece.
  if (n == 0) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!Py_UNICODE_ISDECIMAL(PyUnicode_READ_CHAR(text.ptr(), i))) return false;
  }
  return true;
}

// One more than the highest number that follows the last occurrence of `name`
// in a name in use; 0 when there is none.
py::object next_number(py::handle control, py::handle name) {
  py::object number = py::int_(0);
  for (py::handle used : alike(control, name)) {
    // With "Item", "Item2" and "MyItem7" in use, "Item" gives the last pieces "", "2" and "7", so
    // the result is 8. An empty `name` is found in any name in use, and split then refuses it with
    // ValueError.
    py::object pieces = used.attr(CORE_NAME("split"))(name);
    py::object last = pieces[py::int_(-1)];
    if (!PyUnicode_Check(last.ptr()) || !all_decimal(last)) continue;
    PyObject* value = PyLong_FromUnicodeObject(last.ptr(), 10);
    if (!value) throw py::error_already_set();
    // The sum is made with Python integers, so a long run of digits cannot overflow.
    py::object next = py::reinterpret_steal<py::object>(value) + py::int_(1);
    if (next > number) number = next;
  }
  return number;
}

py::object numbered(py::handle name, py::handle number) {
  PyObject* joined = PyNumber_Add(name.ptr(), py::str(number).ptr());
  if (!joined) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(joined);
}

// Gives the count's answer without testing whether it is in use; get_init adds that test. When no
// name in use carries a number, "Item" becomes "Item0".
py::object get_next(py::handle control, py::handle name) {
  return numbered(name, next_number(control, name));
}

}  // namespace

py::handle type() {
  return g_type.get();
}

py::object make() {
  return type()();
}

void clear(py::handle control) {
  names_of(control).attr(CORE_NAME("clear"))();
}

bool exists(py::handle control, py::handle name) {
  return contains(names_of(control), text::to_str(name));
}

void append(py::handle control, py::handle name) {
  names_of(control).attr(CORE_NAME("add"))(text::to_str(name));
}

void remove(py::handle control, py::handle name) {
  // discard, unlike a set's remove, accepts a name that is not there.
  names_of(control).attr(CORE_NAME("discard"))(text::to_str(name));
}

void rename(py::handle control, py::handle old_name, py::handle new_name) {
  // Removing comes first so that renaming a name to itself keeps it. An old name that is not in
  // use does not stop the new one from being added.
  remove(control, old_name);
  append(control, new_name);
}

py::object get_init(py::handle control, py::handle name) {
  if (!exists(control, name)) return text::to_str(name);
  // A base name made of digits can hide a name's number from the count (with
  // 1, 10 and 11 in use the count gives 11): go on to the next free number.
  py::object number = next_number(control, name);
  py::object candidate = numbered(name, number);
  while (exists(control, candidate)) {
    // In the example above "11" is taken, so the number goes from 1 to 2 and "12" is given. The
    // set is finite and each number makes a new text, so the search ends.
    number = number + py::int_(1);
    candidate = numbered(name, number);
  }
  return candidate;
}

}  // namespace names_control

void declare_names_control(rt::Module& m) {
  namespace nc = names_control;
  rt::Class c(m, "_NamesControl");
  c.method("__init__", {"self"}, nc::init);
  c.method("clear", {"self"}, nc::clear);
  c.method("exists", {"self", "name"},
           [](py::handle self, py::handle name) { return py::bool_(nc::exists(self, name)); });
  c.method("rename", {"self", "remove", "append"}, nc::rename);
  c.method("append", {"self", "name"}, nc::append);
  c.method("remove", {"self", "name"}, nc::remove);
  c.method("get_init", {"self", "name"}, nc::get_init);
  c.method("_get_next", {"self", "name"}, nc::get_next);
  c.method("_get_alike", {"self", "name"}, nc::alike);
  nc::g_type.set(c.end());
}

}  // namespace core
