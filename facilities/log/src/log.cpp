#include "log/log.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>

#include "log/plugin.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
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
  std::snprintf(head, sizeof head, "[%04d-%02d-%02d][%02d:%02d:%02d][", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = head;
  line += target;
  line += "][";
  line += level_name(level);
  line += "] ";
  line += message;
  return line;
}

void write(Level level, std::string_view target, std::string_view message) {
  if (level == Level::Off || static_cast<int>(level) > g_level.load(std::memory_order_relaxed)) return;
  auto now = std::chrono::system_clock::now();
  std::string line = format_line(now, target, level, message);
  Logger& l = logger();
  std::lock_guard lock(l.m);
  if (l.to_stdout) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  if (l.file) l.file->write(line, now);
}

RotatingFile::RotatingFile(fs::path dir, std::string name, std::uint64_t max_size)
    : dir_(std::move(dir)), name_(std::move(name)), max_size_(max_size) {}

std::string RotatingFile::rotated_name(std::string_view name, std::chrono::system_clock::time_point when) {
  std::tm tm = utc(when);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d_%02d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(name) + "_" + stamp + ".log";
}

void RotatingFile::rotate(std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::path target = dir_ / rotated_name(name_, now);
  if (fs::exists(target, ec)) {
    fs::path kept = target;
    kept += ".bak";
    fs::rename(target, kept, ec);
  }
  fs::rename(current_path(), target, ec);
  size_ = 0;
}

bool RotatingFile::write(std::string_view line, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  if (!size_) {
    fs::create_directories(dir_, ec);
    auto s = fs::file_size(current_path(), ec);
    size_ = ec ? 0 : s;
  }
  std::uint64_t len = line.size() + 1;
  if (*size_ > 0 && *size_ + len > max_size_) rotate(now);
  std::ofstream out(current_path(), std::ios::binary | std::ios::app);
  if (!out) return false;
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.put('\n');
  out.flush();
  if (!out) return false;
  *size_ += len;
  return true;
}

void RotatingFile::sync() const {
#ifdef _WIN32
  HANDLE h = ::CreateFileW(current_path().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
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
