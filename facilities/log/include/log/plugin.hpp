#pragma once
// The logging plugin: installs the process's logger (standard output and a size-limited file in the
// log folder) and sets the maximum level.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "log/log.hpp"

namespace pelmark::log {

struct Settings {
  Level max_level = Level::Info;
  bool to_stdout = true;
  bool to_log_dir = true;
  std::uint64_t max_file_size = 40000;
  // Folder of the log file; empty: "logs" in the local application-data folder named like the
  // application identifier.
  std::filesystem::path log_dir;
  // The file name without ".log"; empty: the product name.
  std::string file_name;
};

fw::PluginSpec plugin(Settings settings);

// Fills in what the plugin's set-up takes from the application (an empty file name: the product name;
// an empty folder: "logs" in the local application-data folder named like the identifier). False when
// that folder cannot be determined.
bool complete(Settings& settings, const std::string& product_name, const std::string& identifier);

// One record's line: "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC.
std::string format_line(std::chrono::system_clock::time_point when, std::string_view target, Level level,
                        std::string_view message);

// A log file that is moved aside under a time-stamped name once it is full; rotated files are kept.
// The file stays open between writes; each write reaches the file before it returns. A write after
// the file or its folder was deleted (or the file renamed) goes to the file's name again, the folder
// and the file made anew: the records never go on into a file that has no name any more. Windows
// refuses both deletions while the file is open (it is open without FILE_SHARE_DELETE), so there a
// user's delete fails and no record is lost either.
//
// A full file takes the name "<name>_YYYY-MM-DD_HH-MM-SS.log". When a file of that name is there
// already (an earlier rotation within the same second), that one is first moved to the same name with
// ".bak" appended, or when that is taken too to ".bak.2", ".bak.3", ...: the first free of them, so
// within a second the order is ".bak", ".bak.2", ..., then the time-stamped name, and no rotated
// file is ever replaced.
class RotatingFile {
 public:
  RotatingFile(std::filesystem::path dir, std::string name, std::uint64_t max_size);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;
  // Appends one line (with its line feed); rotates first when the line would not fit any more.
  // Returns false when the file cannot be written.
  bool write(std::string_view line, std::chrono::system_clock::time_point now);
  // Appends lines (each with its line feed), rotating between them as write() would.
  bool write_lines(const std::vector<std::string_view>& lines, std::chrono::system_clock::time_point now);
  std::filesystem::path current_path() const { return dir_ / (name_ + ".log"); }
  static std::string rotated_name(std::string_view name, std::chrono::system_clock::time_point when);
  // Puts the current file's data on the disk itself (FlushFileBuffers, fsync); nothing when there is
  // no such file. Each record already reaches the system when it is written (the stream is flushed
  // after each), so ending the process loses none of them; this keeps the last ones from a power cut.
  void sync() const;

 private:
  void rotate(std::chrono::system_clock::time_point now);
  // Whether the open file is still the one under the current file's name.
  bool still_named() const;
  bool open();
  bool append(const std::string& chunk);
  std::filesystem::path dir_;
  std::string name_;
  std::uint64_t max_size_;
  std::optional<std::uint64_t> size_;
  std::FILE* out_ = nullptr;
  // The last rotation's file name and the last ".bak" number used for it.
  std::string last_rotated_;
  unsigned last_backup_ = 0;
};

// Installs a logger directly (used by the plugin and by tests); Off uninstalls.
void install(Settings settings);

// The logger's step before the process ends (the framework's log finish): the record being written
// completes, every later one waits for good, and the log file is on disk.
void finish();

// Makes this logger the framework's sink, with finish() as its last step (the plugin does it at set-up).
void connect_framework();

}  // namespace pelmark::log
