/*
 * Declares the `Mask` class with its list-based sets and items, and fills the sets with labelled
 * constants. `declare_mask` has to run first, since it keeps the three classes in globals that the
 * other functions read. Calling `Mask` with a type mapping makes one group of each direct subclass
 * of `_Set`. The initializer of a fixed group builds its items and passes them to the initializer
 * of `_Set`, and the mask then drops the items whose types the mapping does not produce.
 */
#include "scene/mask.h"

#include <vector>

#include "core/runtime/access.h"
#include "core/runtime/library.h"
#include "core/surface.h"
#include "foundation/text.h"

namespace core {

namespace mask {

namespace {

rt::Held g_mask;
rt::Held g_set;
rt::Held g_item;

using rt::truthy;

// `Constants.<group>.<kind>.<name>`, read from the module when a group is made.
py::object constant(py::handle group, py::handle kind, py::handle name) {
  py::object constants = py::getattr(rt::module(), CORE_NAME("Constants"));
  return py::getattr(py::getattr(py::getattr(constants, group), kind), name);
}

py::object scene_type(py::handle name) {
  return constant(CORE_NAME("Scene"), CORE_NAME("Type"), name);
}

py::object check_result(py::handle name) {
  return constant(CORE_NAME("Check"), CORE_NAME("Result"), name);
}

// `Mask.Item(*variables, name=name, attr=attr, mapped=mapped)`.
py::object make_item(const char* name, const char* attr, bool mapped, py::tuple variables) {
  py::dict kwargs;
  kwargs[CORE_NAME("name")] = py::str(name);
  kwargs[CORE_NAME("attr")] = py::str(attr);
  kwargs[CORE_NAME("mapped")] = py::bool_(mapped);
  return rt::called(rt::call_object(g_item.ptr(), variables.ptr(), kwargs.ptr()));
}

// `Mask._Set.__init__(self, *items)`.
void init_as_set(py::handle self, const std::vector<py::object>& items) {
  // The first slot is for `self`, because the initializer below comes from the class and is not
  // bound: the four items of the ghost group make a tuple of five.
  py::tuple args(items.size() + 1);
  args[0] = self;
  for (std::size_t i = 0; i < items.size(); ++i) args[i + 1] = items[i];
  // Taken from `_Set` and not from `self`, whose own `__init__` is the group's initializer and
  // would call this function again without end.
  py::object init = py::getattr(g_set.get(), CORE_NAME("__init__"));
  PyObject* done = rt::call_object(init.ptr(), args.ptr(), nullptr);
  if (!done) throw py::error_already_set();
  Py_DECREF(done);
}

// The list-based members write into the receiver's list part: anything else
// is refused as the list type's own methods refuse it.
void require_list(py::handle self, const char* member) {
  // Subclasses of list pass too, which the sets and items are. Without this check the list calls
  // of the C API would raise a SystemError for another object instead of a TypeError.
  if (PyList_Check(self.ptr())) return;
  PyErr_Format(PyExc_TypeError, "descriptor '%s' requires a 'list' object but received a '%.100s'",
               member, Py_TYPE(self.ptr())->tp_name);
  throw py::error_already_set();
}

// Mask.Item

void item_init(py::handle self, py::tuple variables, py::dict kwargs) {
  require_list(self, "__init__");
  // Keywords are looked up by name with a default, so an unknown keyword is ignored and a missing
  // one raises nothing.
  py::object get = kwargs.attr(CORE_NAME("get"));
  py::object empty = py::str("");
  py::setattr(self, CORE_NAME("_name"), text::to_str(get(CORE_NAME("name"), empty)));
  py::setattr(self, CORE_NAME("_attr"), text::to_str(get(CORE_NAME("attr"), empty)));
  // Kept as given, not turned into a bool: `produced` tests its truth when it reads it.
  py::setattr(self, CORE_NAME("_mapped"), get(CORE_NAME("mapped"), py::bool_(false)));
  for (py::handle variable : variables) {
    if (PyList_Append(self.ptr(), variable.ptr()) < 0) throw py::error_already_set();
  }
}

py::object item_name(py::handle self) {
  return py::getattr(self, CORE_NAME("_name"));
}
py::object item_attr(py::handle self) {
  return py::getattr(self, CORE_NAME("_attr"));
}
py::object item_mapped(py::handle self) {
  return py::getattr(self, CORE_NAME("_mapped"));
}

// Mask._Set

void set_init(py::handle self, py::tuple items) {
  require_list(self, "__init__");
  // Deletes the whole list part (the end is clamped to the length), so a second call replaces the
  // items instead of adding to them.
  if (PyList_SetSlice(self.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0) throw py::error_already_set();
  for (py::handle item : items) {
    py::object attr = py::getattr(item, CORE_NAME("attr"));
    // An item with an empty `attr` gets no attribute and is reached through the sequence alone. Of
    // two items with the same `attr`, the later one keeps the attribute, while both stay in the
    // list.
    if (truthy(attr)) py::setattr(self, attr, item);
  }
  for (py::handle item : items) {
    if (PyList_Append(self.ptr(), item.ptr()) < 0) throw py::error_already_set();
  }
}

py::object set_getattribute(py::handle self, py::handle name) {
  // The generic lookup of `object`. An ordinary getattr on `self` would come back into this method
  // and recurse.
  PyObject* value = PyObject_GenericGetAttr(self.ptr(), name.ptr());
  if (!value) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

// The fixed groups

void ghost_init(py::handle self) {
  // The order here is the order of the sequence. The last item needs both of its types: with a
  // mapping that lacks `Locator`, the mask drops "locator" and "group or locator" and keeps the
  // other two.
  init_as_set(
      self,
      {
          make_item("scene root", "SceneRoot", true,
                    py::make_tuple(scene_type(CORE_NAME("SceneRoot")))),
          make_item("group", "Transform", true, py::make_tuple(scene_type(CORE_NAME("Transform")))),
          make_item("locator", "Locator", true, py::make_tuple(scene_type(CORE_NAME("Locator")))),
          make_item(
              "group or locator", "TransformLocator", true,
              py::make_tuple(scene_type(CORE_NAME("Locator")), scene_type(CORE_NAME("Transform")))),
      });
}

void type_init(py::handle self) {
  // "Any" holds no constants and is not mapped, so it stays whatever the mapping produces.
  init_as_set(
      self,
      {
          make_item(
              "Loc. or Group", "TransformLocator", true,
              py::make_tuple(scene_type(CORE_NAME("Locator")), scene_type(CORE_NAME("Transform")))),
          make_item("Locator", "Locator", true, py::make_tuple(scene_type(CORE_NAME("Locator")))),
          make_item("Group", "Transform", true, py::make_tuple(scene_type(CORE_NAME("Transform")))),
          make_item("LOD Group", "LodGroup", true,
                    py::make_tuple(scene_type(CORE_NAME("LodGroup")))),
          make_item("Mesh", "Mesh", true, py::make_tuple(scene_type(CORE_NAME("Mesh")))),
          make_item("Any", "Any", false, py::tuple()),
      });
}

void result_init(py::handle self) {
  init_as_set(self,
              {
                  make_item("Fail", "Fail", false, py::make_tuple(check_result(CORE_NAME("Fail")))),
                  make_item("Fail & Info", "FailInfo", false,
                            py::make_tuple(check_result(CORE_NAME("Fail")),
                                           check_result(CORE_NAME("Info")))),
              });
}

// Mask

// True when the mapping produces every constant of a mapped item.
bool produced(py::handle type_mapping, py::handle item) {
  // An unmapped item is kept without asking the mapping, so the check results, which are no scene
  // types, never reach its `exist`.
  if (!truthy(py::getattr(item, CORE_NAME("mapped")))) return true;
  for (py::handle constant : item) {
    if (!truthy(type_mapping.attr(CORE_NAME("exist"))(constant))) return false;
  }
  return true;
}

void mask_init(py::handle self, py::handle type_mapping) {
  py::setattr(self, CORE_NAME("_mapping"), type_mapping);
  // The direct subclasses of `_Set`, in the order they were declared: the
  // module's three kinds, then any that a host adds.
  py::object kinds = g_set.get().attr(CORE_NAME("__subclasses__"))();
  // Each kind is called without arguments, so a subclass added by a host must be constructible
  // that way.
  for (py::handle kind : kinds) {
    py::object group = kind();
    // The kept items go to a list of their own, since taking items out of the group during the
    // loop would make the iteration skip some. Items compare as lists do, by their constants and
    // not their names, so a removal by equality could hit the wrong one.
    py::list kept;
    bool trimmed = false;
    for (py::handle item : group) {
      if (produced(type_mapping, item)) {
        kept.append(item);
      } else {
        trimmed = true;
      }
    }
    // Items leave the sequence by identity; equal items elsewhere stay.
    if (trimmed) {
      // `group[:] = kept`, whatever sequence a subclass made.
      py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
      if (!all) throw py::error_already_set();
      // Goes through the item assignment of the group's type, so an override in a subclass is
      // honoured. Only the sequence changes: the attributes that `set_init` made for dropped items
      // remain.
      if (PyObject_SetItem(group.ptr(), all.ptr(), kept.ptr()) < 0) throw py::error_already_set();
    }
    // Set on the instance under the class's name, so `mask.Ghost` gives the trimmed group and
    // `Mask.Ghost` the class.
    py::setattr(self, py::getattr(kind, CORE_NAME("__name__")), group);
  }
}

}  // namespace

py::handle type() {
  return g_mask.get();
}
py::handle set_type() {
  return g_set.get();
}
py::handle item_type() {
  return g_item.get();
}

py::object make(py::handle type_mapping) {
  // Runs `mask_init` anew, so two masks share no groups or items of the fixed kinds.
  return g_mask.get()(type_mapping);
}

}  // namespace mask

void declare_mask(rt::Module& m) {
  // The list type is the base of both classes below; `require_list` and the list calls in the
  // initializers depend on it.
  py::handle list(reinterpret_cast<PyObject*>(&PyList_Type));
  rt::Class c(m, "Mask", "Groups of constants for assign or filter purpose in user interface.");
  c.method("__init__", {"self", "type_mapping"}, mask::mask_init);
  {
    rt::Class s(c, "_Set", nullptr, list);
    s.method("__init__", {"self", "*items"}, mask::set_init);
    s.method("__getattribute__", {"self", "name"}, mask::set_getattribute);
    // Must come before the loop below, which takes the held class as the base of the three groups.
    mask::g_set.set(s.end());
  }
  {
    rt::Class item(c, "Item", nullptr, list);
    item.method("__init__", {"self", "*variables", "**kwargs"}, mask::item_init);
    item.property("name", mask::item_name);
    item.property("attr", mask::item_attr);
    item.property("mapped", mask::item_mapped);
    mask::g_item.set(item.end());
  }
  struct Kind {
    const char* name;
    void (*init)(py::handle);
  };
  // The groups are not stored here: `mask_init` finds them as subclasses of `_Set`, in the order
  // of this list.
  for (const Kind& kind : {Kind{"Ghost", mask::ghost_init}, Kind{"Type", mask::type_init},
                           Kind{"Result", mask::result_init}}) {
    rt::Class group(c, kind.name, nullptr, mask::g_set.get());
    group.method("__init__", {"self"}, kind.init);
    group.end();
  }
  mask::g_mask.set(c.end());
}

}  // namespace core
