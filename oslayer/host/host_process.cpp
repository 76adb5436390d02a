/*
 * Starts child processes on Linux with posix_spawnp. spawn_and_capture runs a program to its end,
 * collecting standard output and standard error from two pipes with poll under an optional
 * deadline, then reaps it and maps its exit status. start_child launches a program cut off from
 * this process's files and wraps a pidfd in ProcessHandle, whose kill and wait work through that
 * descriptor. os_status maps errno values to Status codes for all of them.
 */
#include "host_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <utility>

#include "oslayer/child.hpp"

extern char** environ;

namespace oslayer::host {
namespace {

// Owns both ends of a pipe; close_end closes one early and marks it -1 so the destructor does not
// close it again.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

// The status of an errno value from starting, signalling or waiting for a process.
Status os_status(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return Status::file_not_found;
    case EACCES:
    case EPERM: return Status::access_denied;
    case ENOMEM: return Status::not_enough_memory;
    case EBADF: return Status::invalid_handle;
    default: return Status::gen_failure;
  }
}

}  // namespace

Result<ProcessOutput> spawn_and_capture(std::string_view program, const std::vector<std::string>& args,
                                        std::uint32_t time_limit_ms) {
  if (program.empty()) return Status::file_not_found;
  Pipe out, err;
  // O_CLOEXEC keeps the pipe ends out of the child apart from the dup2 copies on descriptors 1 and
  // 2, which do not inherit the flag.
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) return Status::gen_failure;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);

  const std::string name(program);
  std::vector<std::string> argv_store;
  argv_store.reserve(args.size() + 1);
  // argv[0] is the program name as given.
  argv_store.push_back(name);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp returns its error number instead of setting errno.
  int rc = ::posix_spawnp(&pid, name.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return os_status(rc);
  // The parent must drop its write ends, or read would not see end of file once the child closes
  // its copies.
  out.close_end(1);
  err.close_end(1);

  const bool limited = time_limit_ms != no_time_limit;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(time_limit_ms);
  // Milliseconds left for poll: -1 without a limit, 0 once it has passed.
  auto time_left = [&]() -> int {
    if (!limited) return -1;
    // Rounded up, so a few microseconds left still waits 1 ms rather than reporting time up; the
    // 60000 cap keeps the value in int and poll just wakes and recomputes.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60000));
  };
  // SIGKILL and then reaping leave no zombie; output read so far is discarded.
  auto give_up = [&]() -> Result<ProcessOutput> {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Status::timeout;
  };

  ProcessOutput result;
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.standard_output, &result.standard_error};
  int open_count = 2;
  char buf[16384];
  while (open_count > 0) {
    int wait = time_left();
    if (wait == 0) return give_up();
    int ready = ::poll(fds, 2, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Other poll errors stop reading; the child is still waited for below.
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // end of output (the Pipe closes it)
        --open_count;
      }
    }
  }

  int status = 0;
  for (;;) {
    // With a limit, WNOHANG plus 5 ms sleeps lets the deadline be checked while the child runs
    // with its output closed; without one waitpid blocks.
    pid_t done = ::waitpid(pid, &status, limited ? WNOHANG : 0);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (done == 0) {  // output closed, still running
      if (time_left() == 0) return give_up();
      ::usleep(5000);
    }
  }
  // A signal-ended child reports 128 plus the signal number; e.g. SIGKILL (9) gives 137.
  if (WIFEXITED(status))
    result.exit_code = static_cast<std::uint32_t>(WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    result.exit_code = 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return result;
}

}  // namespace oslayer::host

// ------------------------------------------------------ a child kept running --

namespace oslayer {
namespace {

// Whether the process behind a pidfd has ended: the descriptor turns readable then.
bool has_ended(int pidfd) {
  // A zero timeout checks without waiting.
  pollfd p{pidfd, POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return n == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace

// Closes the held descriptor before taking o's; moving into itself does nothing.
ProcessHandle& ProcessHandle::operator=(ProcessHandle&& o) noexcept {
  if (this != &o) {
    if (valid()) ::close(static_cast<int>(native_));
    native_ = o.release();
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (valid()) ::close(static_cast<int>(native_));
}

// The caller owns the returned descriptor.
std::intptr_t ProcessHandle::release() noexcept { return std::exchange(native_, invalid); }

Status ProcessHandle::kill() {
  if (!valid()) return Status::invalid_handle;
  const int fd = static_cast<int>(native_);
  // Signalling through the pidfd reaches that exact process even if its pid number has been
  // reused.
  if (::pidfd_send_signal(fd, SIGKILL, nullptr, 0) == 0) return Status::ok;
  const int err = errno;
  if (err == ESRCH) return Status::ok;  // it has ended and is gone
  // Refused: it counts as killed only if it has ended already.
  if ((err == EPERM || err == EACCES) && has_ended(fd)) return Status::ok;
  return host::os_status(err);
}

Result<std::uint32_t> ProcessHandle::wait(std::uint32_t time_limit_ms) {
  if (!valid()) return Status::invalid_handle;
  const int fd = static_cast<int>(native_);
  pollfd p{fd, POLLIN, 0};
  // no_time_limit becomes -1 (wait forever); other values are capped to fit poll's int.
  const int timeout =
      time_limit_ms == no_time_limit ? -1 : static_cast<int>(std::min<std::uint32_t>(time_limit_ms, 0x7fffffff));
  int n;
  while ((n = ::poll(&p, 1, timeout)) < 0 && errno == EINTR) {
  }
  if (n < 0) return host::os_status(errno);
  if (n == 0) return Status::timeout;
  // POLLNVAL means the descriptor is not open.
  if (p.revents & POLLNVAL) return Status::invalid_handle;
  siginfo_t info{};
  int rc;
  // waitid with P_PIDFD reaps the child; a later wait on the same handle gets ECHILD and reports
  // invalid_handle.
  while ((rc = ::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED)) < 0 && errno == EINTR) {
  }
  if (rc < 0) return errno == ECHILD ? Status::invalid_handle : host::os_status(errno);
  if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status);
  // Ended by a signal: 128 plus the signal number, as in spawn_and_capture.
  return 128u + static_cast<std::uint32_t>(info.si_status);
}

OsHandle& OsHandle::operator=(OsHandle&& o) noexcept {
  std::swap(native_, o.native_);
  return *this;
}

OsHandle::~OsHandle() = default;  // Linux gives a process no further handle

Result<StartedChild> start_child(std::string_view program, const std::vector<std::string>& args) {
  if (program.empty()) return Status::file_not_found;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // All three standard streams go to /dev/null.
  for (int stream : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // and none of this process's other files
  const std::string name(program);
  std::vector<std::string> argv_store{name};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, name.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return host::os_status(rc);
  StartedChild child;
  child.id = static_cast<std::uint32_t>(pid);
  // The pid still names our unreaped child, so pidfd_open cannot reach an unrelated process.
  const int fd = ::pidfd_open(pid, 0);
  if (fd < 0) {
    // Without a handle the child could never be ended through us: end it now.
    const Status status = host::os_status(errno);
    ::kill(pid, SIGKILL);
    // Reaping the killed child leaves no zombie.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return status;
  }
  child.process = ProcessHandle(static_cast<std::intptr_t>(fd));
  return child;
}

}  // namespace oslayer
