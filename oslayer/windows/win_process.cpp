/*
 * Starts Windows child processes in two ways. run_and_capture creates three pipes and marks the
 * parent's ends non-inheritable. When the attribute list can be built, it passes the child only
 * its three ends; it then closes those ends in the parent. Each read end goes to a detached reader
 * thread through a shared Capture, and the process and both readers are waited for under one
 * deadline. start_child starts a process with no pipes and no inherited handles, and returns its
 * handles inside ProcessHandle and OsHandle, which close them when destroyed.
 */
#include <windows.h>

#include <chrono>
#include <future>
#include <memory>
#include <utility>

#include "oslayer/child.hpp"
#include "oslayer/thread.hpp"
#include "win_parts.hpp"
#include "win_text.hpp"

namespace oslayer::win {
namespace {

// Owns one Win32 handle and closes it on destruction or reset. Both null and INVALID_HANDLE_VALUE
// count as empty, and reset leaves null, so a second reset or the destructor closes nothing more.
struct Handle {
  HANDLE h = nullptr;
  ~Handle() { reset(); }
  void reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

void append_quoted(std::wstring& out, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    out += arg;
    return;
  }
  out.push_back(L'"');
  // This loop ends only at the break below, once i reaches the end after a run of backslashes.
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');  // they precede the closing quote
      break;
    }
    if (arg[i] == L'"') {
      // 2n backslashes give back the n literal ones, and the extra one makes the quote a literal
      // quote rather than the end of the argument.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      // Backslashes that are not followed by a quote are literal to the parser, so they are copied
      // unchanged.
      out.append(backslashes, L'\\');
    }
    out.push_back(arg[i]);
  }
  out.push_back(L'"');
}

// One captured stream. The reading thread shares it with the caller, who may
// give up on it at the time limit while the read still waits (a process of the
// child's own can hold the pipe open); the thread then ends with the pipe.
struct Capture {
  // Read end of the pipe, closed only when the last of the caller and the reader thread drops the
  // Capture.
  Handle pipe;
  std::string data;
};

// The future becomes ready once ReadFile fails or reads zero bytes, which happens when every write
// end is closed. Until then only the thread touches data, so the caller may read data only after
// the future is ready.
std::future<void> read_to_end(const std::shared_ptr<Capture>& capture) {
  // The promise sits in a shared_ptr, so the detached lambda keeps it alive after the caller has
  // returned.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // A child that ends at once closes the pipe before the thread would have been detached.
  start_detached([capture, done] {
    char buf[16384];
    DWORD n = 0;
    while (ReadFile(capture->pipe.h, buf, sizeof buf, &n, nullptr) && n > 0) capture->data.append(buf, n);
    done->set_value();
  });
  return finished;
}

// A backslash, a slash or a colon (as in C:tool.exe) counts as naming a folder.
bool has_folder(std::string_view program) { return program.find_first_of("\\/:") != std::string_view::npos; }

// The three not-found codes become file_not_found and access denied becomes access_denied; any
// other code is passed on as its Win32 value.
Status start_error(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME: return Status::file_not_found;
    case ERROR_ACCESS_DENIED: return Status::access_denied;
    default: return static_cast<Status>(err);
  }
}

}  // namespace

// The program comes first, then each argument after one space. Example: program my tool with args
// {"a b", ""} gives "my tool" "a b" "".
std::wstring command_line(std::string_view program, const std::vector<std::string>& args) {
  std::wstring line;
  append_quoted(line, wide(program));
  for (const auto& a : args) {
    line.push_back(L' ');
    append_quoted(line, wide(a));
  }
  return line;
}

Result<ProcessOutput> run_and_capture(std::string_view program, const std::vector<std::string>& args,
                                      std::uint32_t creation_flags, std::uint32_t time_limit_ms) {
  // An empty program name fails before any pipe is made.
  if (program.empty()) return Status::file_not_found;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle in_read, in_write, out_read, out_write, err_read, err_write;
  if (!CreatePipe(&in_read.h, &in_write.h, &sa, 0) || !CreatePipe(&out_read.h, &out_write.h, &sa, 0) ||
      !CreatePipe(&err_read.h, &err_write.h, &sa, 0))
    return static_cast<Status>(GetLastError());
  // Our ends stay in this process.
  SetHandleInformation(in_write.h, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read.h, HANDLE_FLAG_INHERIT, 0);
  in_write.reset();  // standard input: at end of file at once

  // Hand the child only its three pipe ends, so that a process started at the
  // same time by another thread cannot keep our pipes open.
  HANDLE inherit[3] = {in_read.h, out_write.h, err_write.h};
  // This first call only reports the buffer size it needs; the second call below fills the buffer.
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<std::uint8_t> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  // When this fails, a plain STARTUPINFO is used instead, and with bInheritHandles TRUE the child
  // then inherits every inheritable handle of this process.
  bool have_attrs =
      InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) &&
      UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr, nullptr);

  STARTUPINFOEXW si{};
  // cb must agree with EXTENDED_STARTUPINFO_PRESENT in the flags below, or CreateProcessW misreads
  // the structure.
  si.StartupInfo.cb = have_attrs ? sizeof si : sizeof si.StartupInfo;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in_read.h;
  si.StartupInfo.hStdOutput = out_write.h;
  si.StartupInfo.hStdError = err_write.h;
  si.lpAttributeList = have_attrs ? attrs : nullptr;

  std::wstring line = command_line(program, args);
  // A program named with its folder is started from there and searched for nowhere.
  const std::wstring application = has_folder(program) ? wide(program) : std::wstring();
  PROCESS_INFORMATION pi{};
  DWORD flags = creation_flags | (have_attrs ? EXTENDED_STARTUPINFO_PRESENT : 0);
  // With a null application name, CreateProcessW takes the program from the first token of line
  // and searches for it.
  BOOL started = CreateProcessW(application.empty() ? nullptr : application.c_str(), line.data(), nullptr, nullptr,
                                TRUE, flags, nullptr, nullptr, &si.StartupInfo, &pi);
  // The error is saved before DeleteProcThreadAttributeList can overwrite the last error.
  DWORD start_err = started ? 0 : GetLastError();
  if (have_attrs) DeleteProcThreadAttributeList(attrs);
  if (!started) return start_error(start_err);
  // From here on, the process and thread handles close on every return path.
  Handle process{pi.hProcess}, thread{pi.hThread};
  // The parent closes the child's ends, so the pipes reach end of file once the child and anything
  // it passed them to have ended. Without this, the readers would never finish.
  in_read.reset();
  out_write.reset();
  err_write.reset();

  auto out = std::make_shared<Capture>(), err = std::make_shared<Capture>();
  // Ownership of each read end moves into the Capture; the swap leaves out_read and err_read null,
  // so their destructors close nothing.
  std::swap(out->pipe.h, out_read.h);
  std::swap(err->pipe.h, err_read.h);
  std::future<void> out_done = read_to_end(out), err_done = read_to_end(err);

  const bool limited = time_limit_ms != no_time_limit;
  // Example: a 5000 ms limit started at tick 1,000,000 gives a deadline of 1,005,000. If the
  // process ends at 1,003,000, the two readers share the remaining 2000 ms.
  const ULONGLONG deadline = GetTickCount64() + time_limit_ms;
  auto time_left = [&]() -> DWORD {
    ULONGLONG now = GetTickCount64();
    // Once the deadline has passed this returns 0, which turns each later wait into a poll.
    return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
  };
  // WAIT_TIMEOUT and WAIT_FAILED both end the child and give timeout. The reader threads keep
  // their own Capture references.
  if (WaitForSingleObject(process.h, limited ? time_left() : INFINITE) != WAIT_OBJECT_0) {
    TerminateProcess(process.h, ERROR_TIMEOUT);
    WaitForSingleObject(process.h, 1000);
    return Status::timeout;
  }
  // Ended: its output up to where the pipes close, within what is left of the limit.
  for (auto* done : {&out_done, &err_done}) {
    // The readers are waited for in turn against the same deadline; a timeout here returns without
    // the captured output.
    if (!limited)
      done->wait();
    else if (done->wait_for(std::chrono::milliseconds(time_left())) != std::future_status::ready)
      return Status::timeout;
  }
  // The data is moved only after both futures are ready, so no reader thread is still appending to
  // it.
  ProcessOutput result;
  result.standard_output = std::move(out->data);
  result.standard_error = std::move(err->data);
  DWORD code = 0;
  GetExitCodeProcess(process.h, &code);
  result.exit_code = code;
  return result;
}

}  // namespace oslayer::win

// ------------------------------------------------------ a child kept running --

namespace oslayer {

// Closes its own handle first, then takes o's; release leaves o invalid, so o's destructor closes
// nothing. Assigning to itself does nothing.
ProcessHandle& ProcessHandle::operator=(ProcessHandle&& o) noexcept {
  if (this != &o) {
    if (valid()) CloseHandle(reinterpret_cast<HANDLE>(native_));
    native_ = o.release();
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (valid()) CloseHandle(reinterpret_cast<HANDLE>(native_));
}

// The caller receives the raw handle and becomes responsible for closing it.
std::intptr_t ProcessHandle::release() noexcept { return std::exchange(native_, invalid); }

Status ProcessHandle::kill() {
  if (!valid()) return Status::invalid_handle;
  const HANDLE h = reinterpret_cast<HANDLE>(native_);
  if (TerminateProcess(h, kill_exit_code)) return Status::ok;
  const DWORD err = GetLastError();
  // Windows refuses to end a process that has ended already: that one counts as killed.
  if (err == ERROR_ACCESS_DENIED && WaitForSingleObject(h, 0) == WAIT_OBJECT_0) {
    // Counted as killed only when the process has ended and its exit code can be read; otherwise
    // the access-denied error is returned.
    DWORD code = 0;
    if (GetExitCodeProcess(h, &code)) return Status::ok;
  }
  return static_cast<Status>(err);
}

Result<std::uint32_t> ProcessHandle::wait(std::uint32_t time_limit_ms) {
  if (!valid()) return Status::invalid_handle;
  const HANDLE h = reinterpret_cast<HANDLE>(native_);
  // no_time_limit waits without end; any other value, 0 included (a poll), is passed through as
  // milliseconds.
  switch (WaitForSingleObject(h, time_limit_ms == no_time_limit ? INFINITE : time_limit_ms)) {
    case WAIT_OBJECT_0: break;
    case WAIT_TIMEOUT: return Status::timeout;
    default: return static_cast<Status>(GetLastError());
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(h, &code)) return static_cast<Status>(GetLastError());
  return static_cast<std::uint32_t>(code);
}

// Swapping hands this object's old handle to o, whose destructor then closes it.
OsHandle& OsHandle::operator=(OsHandle&& o) noexcept {
  std::swap(native_, o.native_);
  return *this;
}

OsHandle::~OsHandle() {
  if (valid()) CloseHandle(reinterpret_cast<HANDLE>(native_));
}

// Unlike run_and_capture, this makes no pipes, inherits no handles and uses CREATE_NO_WINDOW. The
// program is looked up by the same folder rule.
Result<StartedChild> start_child(std::string_view program, const std::vector<std::string>& args) {
  if (program.empty()) return Status::file_not_found;
  std::wstring line = win::command_line(program, args);
  const std::wstring application = win::has_folder(program) ? win::wide(program) : std::wstring();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(application.empty() ? nullptr : application.c_str(), line.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return win::start_error(GetLastError());
  StartedChild child;
  child.process = ProcessHandle(reinterpret_cast<std::intptr_t>(pi.hProcess));
  child.thread = OsHandle(reinterpret_cast<std::intptr_t>(pi.hThread));
  child.id = pi.dwProcessId;
  return child;
}

}  // namespace oslayer
