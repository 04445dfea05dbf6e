// The buffer records: `DataJoint`, `DataBucket` and their stored form.
#include <vector>

#include "foundation/text.h"
#include "scene/common.h"
#include "scene/scene.h"

namespace core::scene {

using detail::append;
using detail::Cursor;
using detail::exactly;
using detail::get;
using detail::mapping_get;
using detail::Next;
using detail::set;
using detail::truthy;

namespace {

// The record of one joint without its children; `children` receives the list
// into which the children's records go.
py::dict joint_record(py::handle joint, py::list& children) {
  py::dict record;
  record[CORE_NAME("stamp")] = get(joint, CORE_NAME("stamp"));
  record[CORE_NAME("type")] = get(joint, CORE_NAME("type"));
  record[CORE_NAME("name")] = get(joint, CORE_NAME("name"));
  record[CORE_NAME("path")] = get(joint, CORE_NAME("path"));
  children = py::list();
  // The record and the caller's `children` refer to the same list, so records appended later
  // through `children` appear in this record.
  record[CORE_NAME("children")] = children;
  record[CORE_NAME("icon")] = get(joint, CORE_NAME("icon"));
  record[CORE_NAME("color")] = get(joint, CORE_NAME("color"));
  return record;
}

// Whether `other` is an instance of `cls` and no field of `fields`, taken in
// order, differs between the two.
bool same_fields(py::handle self, py::handle other, py::handle cls,
                 std::initializer_list<py::handle> fields) {
  // Instances of subclasses pass, so an object of a plug-in's class can equal a plain one.
  // Anything else is unequal before a field is read.
  if (!detail::is_instance(other, cls)) return false;
  for (py::handle field : fields) {
    if (detail::compare(get(self, field), get(other, field), Py_NE)) return false;
  }
  return true;
}

// `record.get(key)` for the six fields of a joint record, in reading order.
constexpr int kFields = 6;
// The position in this table is the index in `JointFields::value`, and `decode_joint` picks the
// values by number, so a change of the order here must be made there too.
const char* const kFieldNames[kFields] = {"name", "path", "stamp", "type", "icon", "color"};

struct JointFields {
  py::object value[kFields];  // name, path, stamp, type, icon, color
  py::object children;
};

JointFields read_joint(py::handle record) {
  static PyObject* names[kFields] = {};
  if (!names[0]) {
    for (int i = 0; i < kFields; ++i) names[i] = rt::intern_leaked(kFieldNames[i]);
  }
  JointFields f;
  // An absent field reads as None.
  for (int i = 0; i < kFields; ++i) f.value[i] = mapping_get(record, names[i], Py_None);
  if (PyDict_CheckExact(record.ptr())) {
    PyObject* value = PyDict_GetItemWithError(record.ptr(), CORE_NAME("children").ptr());
    // A null result means either an absent key or a failed lookup; only the pending error tells
    // them apart. Without this test a failure would pass for a joint without children.
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    // The dict lends its value, so a reference is taken at once. The empty list stands in for an
    // absent key only; a stored None stays None.
    f.children = value ? py::reinterpret_borrow<py::object>(value) : py::list();
  } else {
    f.children = mapping_get(record, CORE_NAME("children"), py::list());
  }
  return f;
}

}  // namespace

// --- DataJoint -----------------------------------------------------------------------------

void joint_init(py::handle self, py::handle stamp, py::handle name, py::handle path,
                py::handle type, py::handle children, py::handle icon, py::handle color) {
  set(self, CORE_NAME("stamp"), text::to_str(stamp));
  set(self, CORE_NAME("name"), text::to_str(name));
  set(self, CORE_NAME("path"), text::to_str(path));
  set(self, CORE_NAME("type"), text::to_str(type));
  set(self, CORE_NAME("children"), truthy(children) ? children : py::list());
  set(self, CORE_NAME("icon"), icon);
  set(self, CORE_NAME("color"), color);
}

// A `children` that is empty or None is replaced by a new list; a filled one becomes the joint's
// own list, not a copy, so the caller must not reuse it for another joint.
py::object make_joint(py::handle stamp, py::handle name, py::handle path, py::handle type,
                      py::handle children, py::handle icon, py::handle color) {
  py::object joint = detail::new_instance(joint_type());
  joint_init(joint, stamp, name, path, type, children, icon, color);
  return joint;
}

py::object joint_hash(py::handle self) {
  // The same four fields that `joint_eq` compares, so equal joints hash alike. Children, icon and
  // color count in neither. A rename or repath changes the hash, so a joint used as a dict key is
  // not found under it afterwards.
  return detail::tuple_hash({get(self, CORE_NAME("stamp")), get(self, CORE_NAME("name")),
                             get(self, CORE_NAME("path")), get(self, CORE_NAME("type"))});
}

bool joint_eq(py::handle self, py::handle other) {
  return same_fields(self, other, joint_type(),
                     {CORE_NAME("stamp"), CORE_NAME("name"), CORE_NAME("path"), CORE_NAME("type")});
}

bool joint_is_ghost(py::handle self) {
  py::object type = get(self, CORE_NAME("type"));
  // A str, or an instance of a subclass of it, is compared by its characters without running
  // Python code; an `__eq__` of the subclass is not asked. Other types go through ordinary
  // equality below.
  if (PyUnicode_Check(type.ptr())) {
    return PyUnicode_CompareWithASCIIString(type.ptr(), "ghost") == 0;
  }
  return detail::equal(type, py::str("ghost"));
}

bool is_ghost(py::handle joint) {
  // A subclass may override `is_ghost`, so the direct path is for the exact class only.
  if (exactly(joint, joint_type())) return joint_is_ghost(joint);
  return truthy(detail::call_method(joint, CORE_NAME("is_ghost")));
}

namespace {

py::object children_of(py::handle joint, const Reorder* reorder) {
  py::object children = get(joint, CORE_NAME("children"));
  if (reorder) {
    // An empty handle means that there is no other order for this list. An empty Python list is
    // still an order and is returned.
    if (py::object ordered = (*reorder)(children)) return ordered;
  }
  return children;
}

}  // namespace

py::dict joint_data(py::handle joint, const Reorder* reorder) {
  // Children of the exact class are written here; any other child gives its
  // own `data`. `outs` holds the list that takes the records of the sequence
  // being walked.
  std::vector<py::list> outs(1);
  py::dict top = joint_record(joint, outs.back());
  auto enter = [&](py::handle child) -> Next {
    if (!exactly(child, joint_type())) {
      // The child's own `data` covers its whole subtree, so the walk does not go below it, no list
      // is pushed, and `reorder` is not applied there.
      append(outs.back(), get(child, CORE_NAME("data")));
      return {};
    }
    py::list below;
    // The record goes into the parent's list before the new list is pushed; the other way round it
    // would land in its own children. For a top joint with children a and b, where a has a child
    // c, c's record goes into a's list, which is popped before b's record is added to the top's.
    append(outs.back(), joint_record(child, below));
    outs.push_back(std::move(below));
    return {children_of(child, reorder)};
  };
  detail::walk_tree(children_of(joint, reorder), joint, enter,
                    [&](py::handle) { outs.pop_back(); });
  return top;
}

// --- DataBucket ----------------------------------------------------------------------------

void bucket_set_name(py::handle self, py::handle value) {
  if (PyUnicode_Check(value.ptr())) set(self, CORE_NAME("_name"), text::to_str(value));
}

void bucket_init(py::handle self, py::handle joint, py::handle name, py::handle checked,
                 py::handle opened) {
  set(self, CORE_NAME("joint"), joint);
  set(self, CORE_NAME("_name"), text::make_str(""));
  set(self, CORE_NAME("name"),
      name.is_none() ? get(joint, CORE_NAME("name")) : py::reinterpret_borrow<py::object>(name));
  set(self, CORE_NAME("checked"), checked);
  set(self, CORE_NAME("opened"), opened);
}

py::object make_bucket(py::handle joint, py::handle name, py::handle checked, py::handle opened) {
  py::object bucket = detail::new_instance(bucket_type());
  bucket_init(bucket, joint, name, checked, opened);
  return bucket;
}

// The same defaults that `decode` uses for absent keys: the joint's name, checked and opened.
py::object make_bucket(py::handle joint) {
  return make_bucket(joint, Py_None, Py_True, Py_True);
}

py::object bucket_hash(py::handle self) {
  // Only the stamp of the joint goes in, while `bucket_eq` compares the joints themselves. Equal
  // plain joints have equal stamps, so equal buckets still hash alike; buckets whose joints differ
  // only in path share a hash but are unequal.
  return detail::tuple_hash({get(self, CORE_NAME("name")),
                             get(get(self, CORE_NAME("joint")), CORE_NAME("stamp")),
                             get(self, CORE_NAME("checked")), get(self, CORE_NAME("opened"))});
}

bool bucket_eq(py::handle self, py::handle other) {
  // The joints are compared by their own equality, so two buckets whose plain joints differ only
  // in their children are equal.
  return same_fields(
      self, other, bucket_type(),
      {CORE_NAME("joint"), CORE_NAME("name"), CORE_NAME("checked"), CORE_NAME("opened")});
}

py::dict bucket_data(py::handle bucket) {
  return bucket_data(bucket, get(bucket, CORE_NAME("joint")));
}

// The joint is a separate argument, so a bucket can be recorded with another joint than the one it
// holds now.
py::dict bucket_data(py::handle bucket, py::handle joint, const Reorder* reorder) {
  py::dict record;
  record[CORE_NAME("joint")] = exactly(joint, joint_type()) ? py::object(joint_data(joint, reorder))
                                                            : get(joint, CORE_NAME("data"));
  record[CORE_NAME("name")] = get(bucket, CORE_NAME("name"));
  record[CORE_NAME("checked")] = get(bucket, CORE_NAME("checked"));
  record[CORE_NAME("opened")] = get(bucket, CORE_NAME("opened"));
  return record;
}

py::list get_joints(py::handle bucket, py::handle joint) {
  py::list result;
  py::object start;
  // Without a joint the result begins with the bucket's top joint; with one, it holds what lies
  // below that joint and not the joint itself. For a top t with children a and b, where a has a
  // child c, the bucket alone gives t, a, c, b, and passing a gives c.
  if (!joint || joint.is_none()) {
    start = get(bucket, CORE_NAME("joint"));
    append(result, start);
  } else {
    start = py::reinterpret_borrow<py::object>(joint);
  }
  auto enter = [&](py::handle j) -> Next {
    append(result, j);
    return {get(j, CORE_NAME("children"))};
  };
  detail::walk_tree(get(start, CORE_NAME("children")), start, enter, detail::no_leave);
  return result;
}

// --- the stored form -----------------------------------------------------------------------

py::list encode(py::handle buckets) {
  py::list result;
  Cursor cursor(buckets);
  py::object bucket;
  while (cursor.next(bucket)) {
    // A bucket of a plug-in's class may store more than the plain fields, so its own `data` makes
    // the record.
    append(result, exactly(bucket, bucket_type()) ? py::object(bucket_data(bucket))
                                                  : get(bucket, CORE_NAME("data")));
  }
  return result;
}

py::object decode_joint(py::handle record) {
  // Children are made before their parent: a record's joint is made when the
  // sequence of its children is done. A record met again on its own ancestor
  // line would nest without end and fails instead.
  struct Open {
    JointFields fields;
    py::list made;
  };
  std::vector<Open> open(1);  // the bottom one collects the result
  auto enter = [&](py::handle rec) -> Next {
    JointFields fields = read_joint(rec);
    // Taken before `fields` is moved from in the next line, which would leave its `children`
    // empty.
    py::object children = fields.children;
    // Pushed for a leaf record as well, since `leave` makes one joint from one entry when the
    // sequence of children ends.
    open.push_back(Open{std::move(fields), py::list()});
    return {std::move(children)};
  };
  auto leave = [&](py::handle) {
    // The end of the outer one-item tuple: the bottom entry stands for no record and must stay to
    // hold the result.
    if (open.size() == 1) return;
    // Points into the top entry, so the joint has to be made before that entry is popped. After
    // the pop, the top entry is the parent's, whose list takes the joint.
    const py::object* v = open.back().fields.value;  // name, path, stamp, type, icon, color
    py::object joint = make_joint(v[2], v[0], v[1], v[3], open.back().made, v[4], v[5]);
    open.pop_back();
    append(open.back().made, joint);
  };
  // The record is wrapped in a tuple so that it is handled like a child: its joint ends up as the
  // first item of the bottom entry's list.
  detail::walk_tree(py::make_tuple(record), py::handle(), enter, leave);
  return open.back().made[0];
}

py::list decode(py::handle records) {
  py::list result;
  Cursor cursor(records);
  py::object record;
  while (cursor.next(record)) {
    py::object joint_record;
    if (PyDict_CheckExact(record.ptr())) {
      PyObject* value = PyDict_GetItemWithError(record.ptr(), CORE_NAME("joint").ptr());
      if (!value && PyErr_Occurred()) throw py::error_already_set();
      // An absent joint gives an empty record, which `decode_joint` turns into a joint made from
      // the defaults, so the bucket is not skipped.
      joint_record = value ? py::reinterpret_borrow<py::object>(value) : py::dict();
    } else {
      joint_record = mapping_get(record, CORE_NAME("joint"), py::dict());
    }
    py::object joint = decode_joint(joint_record);
    // None makes `bucket_init` take the name of the joint just decoded.
    py::object name = mapping_get(record, CORE_NAME("name"), Py_None);
    py::object checked = mapping_get(record, CORE_NAME("checked"), Py_True);
    py::object opened = mapping_get(record, CORE_NAME("opened"), Py_True);
    // Plain buckets and joints are made whatever class wrote the record; keys other than those
    // read here and in `read_joint` are ignored.
    append(result, make_bucket(joint, name, checked, opened));
  }
  return result;
}

}  // namespace core::scene
