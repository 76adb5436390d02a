/*
 * Names temporary files "<target>.tmp-<pid>-<n>" beside their target and later removes the ones
 * left behind. A leftover is removed when it is older than stale_temp_age, or when the process id
 * in its name no longer runs. Names are parsed in the system's native path form, and
 * process_running gives the same existence check on Windows and POSIX.
 */
#include "oslayer/temp_files.hpp"

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#include <cerrno>
#include <csignal>
#endif

namespace oslayer {
namespace fs = std::filesystem;

namespace {

std::uint64_t current_pid() {
#ifdef _WIN32
  return ::GetCurrentProcessId();
#else
  return static_cast<std::uint64_t>(::getpid());
#endif
}

using Name = fs::path::string_type;  // names compared in the system's own form, never converted
using NameView = std::basic_string_view<fs::path::value_type>;

std::optional<std::uint64_t> decimal(NameView s) {
  // At most 19 digits, so the value cannot overflow 64 bits: nineteen nines is below 2^64.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (auto c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// The writer's process id when `name` is "<base>.tmp-<pid>-<n>".
std::optional<std::uint64_t> temp_writer(NameView name, NameView base) {
  // The infix is built in native form so it compares directly with native names.
  const Name infix = fs::path(".tmp-").native();
  // The name must be strictly longer than base plus infix, so something follows ".tmp-".
  if (name.size() <= base.size() + infix.size() || name.substr(0, base.size()) != base ||
      name.substr(base.size(), infix.size()) != infix)
    return std::nullopt;
  NameView rest = name.substr(base.size() + infix.size());
  // The first dash splits the id from the counter: "data.tmp-123-4" gives pid 123 and counter "4".
  const auto dash = rest.find('-');
  if (dash == NameView::npos) return std::nullopt;
  auto pid = decimal(rest.substr(0, dash));
  // The counter must be a non-empty decimal too: "data.tmp-12-" and "data.tmp-12-x" are rejected,
  // and so is pid 0.
  if (!pid || !decimal(rest.substr(dash + 1)) || *pid == 0) return std::nullopt;
  return pid;
}

}  // namespace

fs::path temp_file_for(const fs::path& target, std::uint64_t n) {
  fs::path tmp = target;
  tmp += ".tmp-" + std::to_string(current_pid()) + "-" + std::to_string(n);
  return tmp;
}

bool process_running(std::uint64_t pid) {
#ifdef _WIN32
  // An id outside the DWORD range cannot name a process.
  if (pid > std::numeric_limits<DWORD>::max()) return false;
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // Access denied means the process exists but cannot be opened, so it counts as running; any
  // other failure counts as not running.
  if (h == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  const bool running = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  ::CloseHandle(h);
  return running;
#else
  if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 only checks for existence; EPERM means the process exists but belongs to someone
  // else.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
#endif
}

std::size_t remove_stale_temp_files(const fs::path& target) {
  // A bare file name is looked for in the current directory.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const Name base = target.filename().native();
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // An unreadable folder removes nothing.
  if (ec) return 0;
  const auto now = fs::file_time_type::clock::now();
  std::size_t removed = 0;
  // Iteration stops at the first error from the directory walk.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code e;
    if (!entry.is_regular_file(e)) continue;
    const auto pid = temp_writer(entry.path().filename().native(), base);
    if (!pid) continue;
    const auto written = entry.last_write_time(e);
    // When the write time cannot be read, the file does not count as old, so it is removed only if
    // its writer is not running.
    const bool old = !e && now - written > stale_temp_age;
    // A file is kept only when it is recent and its writer still runs.
    if (!old && process_running(*pid)) continue;
    // Only removals that succeed are counted; failures are ignored.
    if (fs::remove(entry.path(), e)) ++removed;
  }
  return removed;
}

}  // namespace oslayer
