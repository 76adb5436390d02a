#include "log/log.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "log/plugin.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pelmark::log {
namespace fs = std::filesystem;
namespace {

std::atomic<int> g_level{static_cast<int>(Level::Off)};

struct Logger {
  std::mutex m;
  bool to_stdout = true;
  std::unique_ptr<RotatingFile> file;
};
Logger& logger() {
  static auto* l = new Logger();  // lives until the process ends, so late records are safe
  return *l;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

std::tm utc(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  return tm;
}

}  // namespace

Level max_level() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }

std::string format_line(std::chrono::system_clock::time_point when, std::string_view target, Level level,
                        std::string_view message) {
  std::tm tm = utc(when);
  char head[64];
  std::snprintf(head, sizeof head, "[%04d-%02d-%02d][%02d:%02d:%02d][", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = head;
  line += target;
  line += "][";
  line += level_name(level);
  line += "] ";
  line += message;
  return line;
}

namespace {

// Each record goes to standard output as it is written, in one piece with its line feed.
void write_stdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message) {
  if (level == Level::Off || static_cast<int>(level) > g_level.load(std::memory_order_relaxed)) return;
  auto now = std::chrono::system_clock::now();
  std::string line = format_line(now, target, level, message);
  Logger& l = logger();
  std::lock_guard lock(l.m);
  if (l.file) l.file->write(line, now);
  if (l.to_stdout) {
    line += '\n';
    write_stdout(line);
  }
}

void write_all(Level level, std::string_view target, const std::vector<std::string>& messages) {
  if (messages.empty()) return;
  if (level == Level::Off || static_cast<int>(level) > g_level.load(std::memory_order_relaxed)) return;
  auto now = std::chrono::system_clock::now();
  // Every line of the batch shares the head: the moment, the target and the level.
  const std::string head = format_line(now, target, level, "");
  std::string text;
  std::size_t total = 0;
  for (const auto& m : messages) total += head.size() + m.size() + 1;
  text.reserve(total);
  std::vector<std::size_t> ends;
  ends.reserve(messages.size());
  for (const auto& m : messages) {
    text += head;
    text += m;
    ends.push_back(text.size());
    text += '\n';
  }
  Logger& l = logger();
  std::lock_guard lock(l.m);
  if (l.file) {
    std::vector<std::string_view> lines;
    lines.reserve(ends.size());
    std::size_t begin = 0;
    for (std::size_t end : ends) {
      lines.emplace_back(text.data() + begin, end - begin);
      begin = end + 1;
    }
    l.file->write_lines(lines, now);
  }
  if (l.to_stdout) write_stdout(text);
}

RotatingFile::RotatingFile(fs::path dir, std::string name, std::uint64_t max_size)
    : dir_(std::move(dir)), name_(std::move(name)), max_size_(max_size) {}

RotatingFile::~RotatingFile() {
  if (out_) std::fclose(out_);
}

std::string RotatingFile::rotated_name(std::string_view name, std::chrono::system_clock::time_point when) {
  std::tm tm = utc(when);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d_%02d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(name) + "_" + stamp + ".log";
}

bool RotatingFile::still_named() const {
#ifdef _WIN32
  // The C runtime opens the file without FILE_SHARE_DELETE: Windows refuses to delete or rename it, or
  // to delete its folder, while it is open.
  return true;
#else
  struct stat open_file {
  }, named{};
  if (::fstat(::fileno(out_), &open_file) != 0 || ::stat(current_path().c_str(), &named) != 0) return false;
  return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
#endif
}

bool RotatingFile::open() {
  if (out_ && !still_named()) {
    // Deleted (with its folder, perhaps) or moved away: what it holds stays where it went, and the
    // records from here on go to a new file under the name.
    std::fclose(out_);
    out_ = nullptr;
    size_.reset();
  }
  if (out_) return true;
  std::error_code ec;
  fs::create_directories(dir_, ec);
#ifdef _WIN32
  out_ = _wfopen(current_path().c_str(), L"ab");
#else
  out_ = std::fopen(current_path().c_str(), "ab");
#endif
  if (!out_) return false;
  auto s = fs::file_size(current_path(), ec);
  size_ = ec ? 0 : s;
  return true;
}

void RotatingFile::rotate(std::chrono::system_clock::time_point now) {
  std::error_code ec;
  // Windows moves no file that is open.
  if (out_) {
    std::fclose(out_);
    out_ = nullptr;
  }
  size_.reset();
  const std::string name = rotated_name(name_, now);
  const fs::path target = dir_ / name;
  if (fs::exists(target, ec)) {
    // The earlier file of this second goes to the first free backup name; a name is never reused.
    unsigned n = name == last_rotated_ ? last_backup_ : 0;
    fs::path kept;
    do {
      ++n;
      kept = target;
      kept += n == 1 ? std::string(".bak") : ".bak." + std::to_string(n);
    } while (fs::exists(kept, ec));
    fs::rename(target, kept, ec);
    // A file that cannot be moved aside is not replaced: the current file goes on growing and the
    // next line tries again.
    if (ec) return;
    last_backup_ = n;
  } else {
    last_backup_ = 0;
  }
  last_rotated_ = name;
  fs::rename(current_path(), target, ec);
}

bool RotatingFile::append(const std::string& chunk) {
  if (chunk.empty()) return true;
  if (!open()) return false;
  const bool ok = std::fwrite(chunk.data(), 1, chunk.size(), out_) == chunk.size() && std::fflush(out_) == 0;
  if (!ok) {
    // Reopened by the next write.
    std::fclose(out_);
    out_ = nullptr;
    size_.reset();
    return false;
  }
  *size_ += chunk.size();
  return true;
}

bool RotatingFile::write_lines(const std::vector<std::string_view>& lines, std::chrono::system_clock::time_point now) {
  if (!open()) return false;
  bool ok = true;
  std::string chunk;
  for (const auto& line : lines) {
    const std::uint64_t len = line.size() + 1;
    if (*size_ + chunk.size() > 0 && *size_ + chunk.size() + len > max_size_) {
      ok = append(chunk) && ok;
      chunk.clear();
      if (size_ && *size_ > 0) rotate(now);
      if (!open()) return false;
      // A file that could not be moved aside keeps growing; the size then counts from here.
      if (*size_ + len > max_size_) size_ = 0;
    }
    chunk.append(line);
    chunk += '\n';
  }
  return append(chunk) && ok;
}

bool RotatingFile::write(std::string_view line, std::chrono::system_clock::time_point now) {
  return write_lines({line}, now);
}

void RotatingFile::sync() const {
#ifdef _WIN32
  HANDLE h =
      ::CreateFileW(current_path().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  ::FlushFileBuffers(h);
  ::CloseHandle(h);
#else
  int fd = ::open(current_path().c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
#endif
}

void finish() {
  Logger& l = logger();
  l.m.lock();  // kept until the process ends
  if (l.file) l.file->sync();
}

void install(Settings settings) {
  Logger& l = logger();
  {
    std::lock_guard lock(l.m);
    l.to_stdout = settings.to_stdout;
    l.file.reset();
    if (settings.to_log_dir)
      l.file = std::make_unique<RotatingFile>(settings.log_dir, settings.file_name, settings.max_file_size);
  }
  g_level.store(static_cast<int>(settings.max_level));
}

}  // namespace pelmark::log
