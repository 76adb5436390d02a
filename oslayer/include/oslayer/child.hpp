// A child process kept running beside the program, and ended on request.
//
// ProcessHandle owns an open handle of a process: the Win32 process handle on
// Windows, a process file descriptor (pidfd) on Linux. Closing it never ends
// the process; kill() does. Like every OS-layer call, nothing here throws
// except std::bad_alloc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "oslayer/status.hpp"

namespace oslayer {

// The exit code that kill() gives the process on Windows (TerminateProcess's
// argument). Linux ends it with SIGKILL instead: 128 + 9 in wait()'s terms.
inline constexpr std::uint32_t kill_exit_code = 1;

class ProcessHandle {
 public:
  ProcessHandle() = default;
  // Takes over an open native handle: a HANDLE on Windows, a pidfd on Linux.
  explicit ProcessHandle(std::intptr_t native) noexcept : native_(native) {}
  ProcessHandle(ProcessHandle&& o) noexcept : native_(o.release()) {}
  ProcessHandle& operator=(ProcessHandle&& o) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  bool valid() const noexcept { return native_ != invalid; }
  std::intptr_t native() const noexcept { return native_; }
  std::intptr_t release() noexcept;

  // Ends the process. Windows: TerminateProcess(handle, 1); when that fails
  // with access_denied, WaitForSingleObject(handle, 0) and GetExitCodeProcess
  // tell whether the process has ended already. Linux: pidfd_send_signal with
  // SIGKILL; a process that is gone (ESRCH), or whose descriptor reports it
  // ended, counts the same. A process that has ended counts as killed.
  // Errors: access_denied when the handle may not end the running process,
  // invalid_handle for a handle that is no process handle, the system's own
  // code otherwise.
  Status kill();

  // Waits up to `time_limit_ms` (no_time_limit: without limit) for the
  // process to end and gives its exit code (Linux: 128 + signal for a child
  // ended by a signal; only a child of this process has one to give). Errors:
  // timeout, invalid_handle, the system's own code otherwise.
  Result<std::uint32_t> wait(std::uint32_t time_limit_ms);

#ifdef _WIN32
  static constexpr std::intptr_t invalid = 0;
#else
  static constexpr std::intptr_t invalid = -1;
#endif

 private:
  std::intptr_t native_ = invalid;
};

// Any other handle of a process that is only ever closed (on Windows the
// child's main thread; Linux has none).
class OsHandle {
 public:
  OsHandle() = default;
  explicit OsHandle(std::intptr_t native) noexcept : native_(native) {}
  OsHandle(OsHandle&& o) noexcept : native_(o.native_) { o.native_ = 0; }
  OsHandle& operator=(OsHandle&& o) noexcept;
  OsHandle(const OsHandle&) = delete;
  OsHandle& operator=(const OsHandle&) = delete;
  ~OsHandle();
  bool valid() const noexcept { return native_ != 0; }

 private:
  std::intptr_t native_ = 0;
};

// A child started by start_child.
struct StartedChild {
  ProcessHandle process;
  OsHandle thread;       // the main thread's handle (Windows)
  std::uint32_t id = 0;  // the process id
};

// Starts `program` with `args` without waiting for it, handing down none of
// this process's handles (on Linux its standard streams are the null
// device). The program is found as by System::run_process.
// Errors: file_not_found, access_denied, another status when the start fails
// otherwise.
Result<StartedChild> start_child(std::string_view program, const std::vector<std::string>& args);

}  // namespace oslayer
