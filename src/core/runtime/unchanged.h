// Whether a class of ours is still as it was declared, for native fast paths.
//
// A fast path that does natively what a class's members would do (copying an
// input field by field instead of through its constructor, say) may only run
// for an instance of exactly that class, and only while nobody has replaced,
// added or removed an attribute of the class or of its bases (a member, an
// attribute hook, a class attribute that shadows an instance field) or changed
// its bases. Anything else (a subclass, a patched class) takes the ordinary path
// through the members. The answer is kept per version of the type, which the
// interpreter renews on every such change for its own attribute cache, so
// while the class stays as it is a test costs a comparison.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

namespace core::rt {

namespace py = pybind11;

class Unchanged {
 public:
  Unchanged() = default;
  Unchanged(const Unchanged&) = delete;
  Unchanged& operator=(const Unchanged&) = delete;

  // Remembers `type` (a class) as it is now. Called once, right after the
  // class is declared.
  void remember(py::handle type);

  PyTypeObject* type() const { return type_; }

  // `type(obj)` is exactly the remembered class, and the class is unchanged.
  bool holds(py::handle obj) { return Py_TYPE(obj.ptr()) == type_ && unchanged(); }

  // The remembered class is unchanged.
  bool unchanged() {
    unsigned int tag = current_tag();
    return tag != 0 && tag == tag_ ? verdict_ : verify();
  }

 private:
  unsigned int current_tag() const;
  bool verify();

  PyTypeObject* type_ = nullptr;
  PyObject* mro_ = nullptr;
  // The number of attributes of each class of the method resolution order
  // (`object` aside), and each attribute's name with what looking it up on the
  // class gave. All held for the process, so an address is never reused.
  std::vector<std::pair<PyObject*, Py_ssize_t>> sizes_;
  std::vector<std::pair<PyObject*, PyObject*>> members_;
  // The slots that attribute access and construction go through.
  newfunc new_ = nullptr;
  getattrofunc getattro_ = nullptr;
  setattrofunc setattro_ = nullptr;
  unsigned int tag_ = 0;  // the type's version when last verified; 0 for none
  bool verdict_ = false;
};

}  // namespace core::rt
