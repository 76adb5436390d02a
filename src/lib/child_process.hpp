#pragma once
// A child process the application may keep so that it can be killed when the application exits.
#include <memory>
#include <utility>

#include "framework/sync.hpp"
#include "oslayer/child.hpp"

namespace app_lib {

// The child's process handle behind a lock of its own, together with a further handle of the child
// that is closed with the record.
struct ChildRecord {
  std::shared_ptr<fw::Mutex<oslayer::ProcessHandle>> child;
  oslayer::OsHandle extra_handle;
};

// The record of a child that has just been started.
ChildRecord child_record(oslayer::StartedChild started);

// Ends the record's child (exit code 1 on Windows; a child that has ended already counts as killed)
// while holding the child's own lock. A poisoned child lock panics with "called `Result::unwrap()` on
// an `Err` value".
oslayer::Status kill_child(const ChildRecord& record);

}  // namespace app_lib
