/*
 * Wraps a started child in a ChildRecord and kills it later. The process handle moves behind a
 * shared lock, and kill_child kills while holding that lock, panicking if it is poisoned.
 */
#include "lib/child_process.hpp"

#include <utility>

#include "framework/panic.hpp"

namespace app_lib {

ChildRecord child_record(oslayer::StartedChild started) {
  return ChildRecord{std::make_shared<fw::Mutex<oslayer::ProcessHandle>>(std::move(started.process)),
                     std::move(started.thread)};
}

oslayer::Status kill_child(const ChildRecord& record) {
  auto child = record.child->lock();
  if (!child.ok()) fw::panic("called `Result::unwrap()` on an `Err` value: " + child.error().debug());
  return child->kill();
}

}  // namespace app_lib
