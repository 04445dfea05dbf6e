// The scene bridge: the host operator contract, the scene snapshot, the buffer
// records and the scene buffer. Later subsystems (the hierarchy search, the
// scanner, validation, export, the Api) reach them through these functions
// rather than through attribute lookups on the module.
//
// Every function takes the Python objects of the `Scene` classes and keeps
// their state in the objects' own attributes (`_exists`, `_data`, `joint`, ...),
// so that results are exactly those of the methods of the same name.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>

#include "foundation/turns.h"

namespace core::scene {

namespace py = pybind11;

// --- classes (valid once the load has declared `Scene`) ---------------------------------

py::handle operator_type();  // Scene.Operator
py::handle virtual_type();   // Scene._Virtual
py::handle location_type();  // Scene._Virtual._Location
py::handle buffer_type();    // Scene._Buffer
py::handle bucket_type();    // Scene._Buffer.DataBucket
py::handle joint_type();     // Scene._Buffer.DataJoint

// Raises the bare NotImplementedError of the abstract members.
[[noreturn]] void not_implemented();

// --- the operator contract ---------------------------------------------------------------

// `Scene.Operator.name_from_path`: the last component after "|" is read as "/".
py::object name_from_path(py::handle path);

// --- the snapshot (`Scene._Virtual`) -----------------------------------------------------

// `upload(roots, clear)`: copies the objects at `roots` and below through the
// snapshot's operator. Iterative; a path already on its own ancestor chain is
// not walked again.
void upload(py::handle virt, py::handle roots, bool clear = true);
void offload(py::handle virt);
// What has been done, on any thread, to a buffer and its snapshot while a
// call watches them: `loads` counts the starts of the snapshot's `upload` and
// `offload`, `runs` the scans and reloads of the buffer. A call that sees them
// grow while it works with the snapshot knows that the snapshot may no longer
// hold what it loaded. Other buffers' runs and other snapshots' loads count
// for neither.
struct SnapshotLoads {
  std::uint64_t loads = 0, runs = 0;
};
class SnapshotWatch {
 public:
  SnapshotWatch(py::handle buffer, py::handle virt);
  ~SnapshotWatch();
  SnapshotWatch(const SnapshotWatch&) = delete;
  SnapshotWatch& operator=(const SnapshotWatch&) = delete;
  SnapshotLoads seen() const;

 private:
  py::object buffer_, virt_;  // held, so that their addresses stay theirs
};
void note_run(py::handle buffer);  // a scan or reload of `buffer` starts
py::object object_exists(py::handle virt, py::handle path);
py::object get_type(py::handle virt, py::handle path);
py::object get_parent(py::handle virt, py::handle path);
py::object get_children(py::handle virt, py::handle path);
// A new list of `_Location`s for the paths of `roots` that exist in the snapshot.
py::list get_locations(py::handle virt, py::handle roots);
// A new `_Location`, as `Scene._Virtual._Location(name, path, type, children)`.
py::object make_location(py::handle name, py::handle path, py::handle type, py::handle children);

// --- the records (`DataJoint`, `DataBucket`) ---------------------------------------------

// A new `DataJoint`, as the constructor makes it (texts through `_str`, an empty
// or None `children` replaced by a new list).
py::object make_joint(py::handle stamp, py::handle name, py::handle path, py::handle type,
                      py::handle children, py::handle icon, py::handle color);
// A new `DataBucket`, as the constructor makes it.
py::object make_bucket(py::handle joint, py::handle name, py::handle checked, py::handle opened);
py::object make_bucket(py::handle joint);

bool is_ghost(py::handle joint);                                          // `joint.is_ghost()`
// The order in which a record is to list a children list's joints: a list of
// them, or an empty handle for the list as it stands.
using Reorder = std::function<py::object(py::handle list)>;

py::dict joint_data(py::handle joint, const Reorder* reorder = nullptr);  // `joint.data`
py::dict bucket_data(py::handle bucket);                                  // `bucket.data`
// As if `joint` were its joint.
py::dict bucket_data(py::handle bucket, py::handle joint, const Reorder* reorder = nullptr);
py::list get_joints(py::handle bucket, py::handle joint = py::handle());  // pre-order

// --- the buffer (`Scene._Buffer`) --------------------------------------------------------

py::list get_roots(py::handle joint);        // `Scene._Buffer.get_roots`
py::list encode(py::handle buckets);         // `Scene._Buffer.encode`
py::list decode(py::handle records);         // `Scene._Buffer.decode`
py::object decode_joint(py::handle record);  // `Scene._Buffer._decode`

bool buffer_contains(py::handle buffer, py::handle bucket);
py::list buffer_get(py::handle buffer);
void buffer_set(py::handle buffer, py::handle buckets);
void buffer_add(py::handle buffer, py::handle buckets);
void buffer_remove(py::handle buffer, py::handle bucket);
void buffer_load(py::handle buffer);
void buffer_update(py::handle buffer);
void buffer_erase(py::handle buffer);
void buffer_clear(py::handle buffer, bool selected);
void buffer_clear_buckets(py::handle buffer, py::handle buckets);  // `_clear`
void buffer_rename(py::handle buffer, py::handle source, py::handle target);
void buffer_repath(py::handle buffer, py::handle source, py::handle target);
// `sort(root)`; an empty handle or None sorts every bucket's tree.
void buffer_sort(py::handle buffer, py::handle root = py::handle());
bool buffer_exists(py::handle buffer);
py::list buffer_get_checked(py::handle buffer);
py::list buffer_get_path_groups(py::handle buffer);
bool buffer_is_match(py::handle buffer, py::handle joints = py::handle());

// A refused change of `buffer`: logs `<holder> Already Running` (with the
// quit's reason when `why` says so) and raises RuntimeError with that line.
// The line spends the buffer's budget, but for the call a RefusalWatch waits
// for, whose line is logged every time.
[[noreturn]] void refuse_change(const char* holder, turns::Refusal why, py::handle buffer);
// A change call of the buffer that goes on (is not refused), told by the
// members' wrapper.
void change_goes_on();
// Tells, for a call of the module's own (its load at a scene opening), the
// refusal of that call from a failure of it: while the watch lasts, the first
// change call of the buffer on this thread, when it is refused, is the watched
// call's; a refusal inside a change that went on is a failure of it.
class RefusalWatch {
 public:
  RefusalWatch();
  ~RefusalWatch();
  RefusalWatch(const RefusalWatch&) = delete;
  RefusalWatch& operator=(const RefusalWatch&) = delete;
  // True when `error` is the RuntimeError of that refusal.
  bool refused(const py::error_already_set& error) const;

 private:
  PyObject* saved_;
  bool armed_;
};

// True unless this thread runs a scan or reload of `buffer` (in any of its
// frames): a validation or an export started there would plan from a buffer
// half made. False with a log line.
bool after_scans(py::handle buffer);

}  // namespace core::scene
