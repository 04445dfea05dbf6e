// `Parameters.IntSliceList`: integer intervals whose bounds, steps, prefixes and
// units come from a declared default slice.
#include "parameters/internal.h"

namespace core::parameters::detail {

using namespace pybind11::literals;

namespace {

py::object slices_of(py::handle self) {
  return field(self, CORE_NAME("_array"));
}

// A range named `name` with every constructor default.
py::object plain_range(const char* name) {
  // Has the limits 0 to 100, step 1 and value 50 until a spec and a stored value replace them.
  return classes().int_range.get()(py::str(name));
}

// IntSlice

void slice_init(py::handle self, py::handle start, py::handle stop) {
  // Both ends must be integer ranges, since the methods below rely on their `data`, `load` and
  // `clone`.
  require(is_instance(start, classes().int_range));
  require(is_instance(stop, classes().int_range));
  py::setattr(self, CORE_NAME("start"), start);
  py::setattr(self, CORE_NAME("stop"), stop);
}

// Nests the stored forms of both ends, for example {"start": {"value": 3}, "stop": {"value": 9}}.
py::dict slice_data(py::handle self) {
  py::dict data;
  data[CORE_NAME("start")] = field(field(self, CORE_NAME("start")), CORE_NAME("data"));
  data[CORE_NAME("stop")] = field(field(self, CORE_NAME("stop")), CORE_NAME("data"));
  return data;
}

void slice_load(py::handle self, py::handle data) {
  // A missing end is loaded from an empty dict, which sets it to the range's fallback of 50 and
  // does not keep its current value.
  field(self, CORE_NAME("start"))
      .attr(CORE_NAME("load"))(get_or(data, CORE_NAME("start"), py::dict()));
  field(self, CORE_NAME("stop"))
      .attr(CORE_NAME("load"))(get_or(data, CORE_NAME("stop"), py::dict()));
}

py::object slice_clone(py::handle self) {
  // Both ends are cloned, so the copy shares no range with the original and can be edited apart
  // from it.
  return classes().int_slice.get()(field(self, CORE_NAME("start")).attr(CORE_NAME("clone"))(),
                                   field(self, CORE_NAME("stop")).attr(CORE_NAME("clone"))());
}

// IntSliceList._InputSpec

void spec_init(py::handle self, py::handle int_range) {
  // Copies everything that describes a range except its value. Setting another limit on the
  // default slice later does not reach the spec, which keeps what it read here.
  for (py::handle name : {CORE_NAME("prefix"), CORE_NAME("units"), CORE_NAME("minimum"),
                          CORE_NAME("maximum"), CORE_NAME("step")}) {
    py::setattr(self, name, field(int_range, name));
  }
}

// IntSliceList

void apply_spec(py::handle int_range, py::handle state) {
  // These three are taken over unconditionally, whereas the two texts below replace the range's
  // own only when the spec has one.
  for (py::handle name : {CORE_NAME("minimum"), CORE_NAME("maximum"), CORE_NAME("step")}) {
    py::setattr(int_range, name, field(state, name));
  }
  py::object prefix = field(state, CORE_NAME("prefix"));
  // Written to the underscored field because `prefix` has no setter. An empty prefix in the spec
  // leaves the range's own in place.
  if (truthy(prefix)) py::setattr(int_range, CORE_NAME("_prefix"), prefix);
  py::object units = field(state, CORE_NAME("units"));
  if (truthy(units)) py::setattr(int_range, CORE_NAME("_units"), units);
}

// Applies the list's two specs to the ranges of `slice`.
void apply_specs(py::handle self, py::handle slice) {
  // Looked up through `self`, so a subclass that replaces `_apply_spec` is respected for both
  // ends.
  py::object apply = self.attr(CORE_NAME("_apply_spec"));
  apply(field(slice, CORE_NAME("start")), field(self, CORE_NAME("_spec_start")));
  apply(field(slice, CORE_NAME("stop")), field(self, CORE_NAME("_spec_stop")));
}

void list_init(py::handle self, py::handle attr_name, py::handle default_slice, py::handle items,
               py::handle help_text) {
  // The constructor has no label argument, so the label is always set to "".
  input_init(self, attr_name, py::str(""), help_text);
  require(is_instance(default_slice, classes().int_slice));
  py::object start = field(default_slice, CORE_NAME("start"));
  py::object stop = field(default_slice, CORE_NAME("stop"));
  py::handle spec = classes().input_spec.get();
  // Both specs have to be in place before `_build` below, which applies them to every item.
  py::setattr(self, CORE_NAME("_spec_start"), spec(start));
  py::setattr(self, CORE_NAME("_spec_stop"), spec(stop));
  py::setattr(self, CORE_NAME("_default"), default_slice);
  // Specs hold no value, so the two default values are kept separately for `list_add`.
  py::setattr(self, CORE_NAME("_default_start"), field(start, CORE_NAME("value")));
  py::setattr(self, CORE_NAME("_default_stop"), field(stop, CORE_NAME("value")));
  self.attr(CORE_NAME("_build"))(items);
}

py::object list_iter(py::handle self) {
  return py::iter(slices_of(self));
}

// Starts a new list and puts the given slices in it. The specs are applied to the slice objects
// themselves, so the caller's slices change their limits too.
void list_build(py::handle self, py::handle items) {
  py::list array;
  py::setattr(self, CORE_NAME("_array"), array);
  for (py::handle item : items) {
    require(is_instance(item, classes().int_slice));
    apply_specs(self, item);
    array.append(item);
  }
}

py::list list_data(py::handle self) {
  return each_attr(slices_of(self), CORE_NAME("data"));
}

// Makes all the slices first and only then swaps them in, so an entry that fails to load leaves
// the current list untouched. The entry {"start": {"value": 3}} gives start 3 and stop 50, and
// `_build` then adds the limits. Empty data empties the list.
void list_load(py::handle self, py::handle data) {
  py::list made;
  for (py::handle entry : data) {
    py::object slice = classes().int_slice.get()(plain_range("start"), plain_range("stop"));
    slice.attr(CORE_NAME("load"))(entry);
    made.append(slice);
  }
  self.attr(CORE_NAME("_build"))(made);
}

py::object list_clone(py::handle self) {
  // The items are cloned, but the default slice is handed over as the same object; the new list
  // reads its specs and default values from it again.
  return classes().int_slice_list.get()("attr_name"_a = field(self, CORE_NAME("attr")),
                                        "default"_a = field(self, CORE_NAME("_default")),
                                        "items"_a = clones(slices_of(self)),
                                        "help_text"_a = field(self, CORE_NAME("help_text")));
}

// Appends a slice with the default values and the declared limits. If the default slice runs from
// 5 to 10, the new one does too, whatever the last slice in the list holds.
py::object list_add(py::handle self) {
  py::handle range = classes().int_range.get();
  py::object start = range("start", "value"_a = field(self, CORE_NAME("_default_start")));
  py::object stop = range("stop", "value"_a = field(self, CORE_NAME("_default_stop")));
  py::object slice = classes().int_slice.get()(start, stop);
  // Needed here because the slice is appended directly and does not pass through `_build`.
  apply_specs(self, slice);
  slices_of(self).attr(CORE_NAME("append"))(slice);
  return slice;
}

void list_pop(py::handle self, py::handle index) {
  // Follows Python's `list.pop`: -1 removes the last slice, and an index out of range raises
  // IndexError.
  slices_of(self).attr(CORE_NAME("pop"))(index);
}

}  // namespace

// Declared without the input base: a slice has no name of its own and serves as an element of the
// list below.
void declare_int_slice(rt::Class& parameters) {
  rt::Class c(parameters, "IntSlice", kStub);
  c.method("__init__", {"self", "start", "stop"}, slice_init);
  c.property("data", slice_data);
  c.method("load", {"self", "data"}, slice_load);
  c.method("clone", {"self"}, slice_clone);
  classes().int_slice.set(c.end());
}

void declare_int_slice_list(rt::Class& parameters) {
  rt::Class c(parameters, "IntSliceList", kStub, classes().input.get());
  c.method("__init__",
           {"self", "attr_name", "default", {"items", empty_tuple()}, {"help_text", py::str("")}},
           list_init);
  {
    rt::Class spec(c, "_InputSpec");
    spec.method("__init__", {"self", "int_range"}, spec_init);
    // `list_init` calls this class to make its specs, so it must be registered before a list is
    // constructed.
    classes().input_spec.set(spec.end());
  }
  // Static, so it works on the range and the spec alone and needs nothing from the list.
  c.static_method("_apply_spec", {"int_range", "state"}, apply_spec);
  c.method("__iter__", {"self"}, list_iter);
  c.method("_build", {"self", "items"}, list_build);
  c.property("data", list_data);
  c.method("load", {"self", "data"}, list_load);
  c.method("clone", {"self"}, list_clone);
  c.method("add", {"self"}, list_add);
  c.method("pop", {"self", "index"}, list_pop);
  classes().int_slice_list.set(c.end());
}

}  // namespace core::parameters::detail
