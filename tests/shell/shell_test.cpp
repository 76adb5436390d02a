#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "framework/process_end.hpp"
#include "framework/state.hpp"
#include "lib/app_error.hpp"
#include "lib/app_state.hpp"
#include "lib/shell.hpp"
#include "log/plugin.hpp"

using app_lib::AppError;
using app_lib::CommandId;
using app_lib::match_command;

TEST(Dispatcher, MatchesOnlyTheFiveNamesExactly) {
  struct Case {
    const char* name;
    std::optional<CommandId> want;
  };
  const Case cases[] = {
      {"get_system_info", CommandId::GetSystemInfo},
      {"close_splashscreen", CommandId::CloseSplashscreen},
      {"set_pushed_to_store", CommandId::SetPushedToStore},
      {"read_pushed_from_store", CommandId::ReadPushedFromStore},
      {"start_search_for_server", CommandId::StartSearchForServer},
      {"set_server", std::nullopt},
      {"Get_system_info", std::nullopt},
      {"get_system_info ", std::nullopt},
      {"get_system_inf", std::nullopt},
      {"", std::nullopt},
      {"get_system_infp", std::nullopt},
      {"start_search_for_serve", std::nullopt},  // 22 bytes, not the 22-byte command
      {"plugin:event|listen", std::nullopt},     // 19 bytes
      {"start_search_for_server_", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match_command(c.name), c.want) << '"' << c.name << '"';
}

TEST(AppErrorForms, DisplayDebugAndJson) {
  struct Case {
    AppError err;
    std::string display, debug, json;
  };
  const Case cases[] = {
      {AppError::Internal("Server Sender not found in App State"), "Server Sender not found in App State",
       "Internal(\"Server Sender not found in App State\")", "\"Server Sender not found in App State\""},
      {AppError::Internal(""), "", "Internal(\"\")", "\"\""},
      {AppError::Error("a \"quoted\"\nline"), "a \"quoted\"\nline", "Error(\"a \\\"quoted\\\"\\nline\")",
       "\"a \\\"quoted\\\"\\nline\""},
      {AppError::Io("No such file or directory (os error 2)", "Os { code: 2, kind: NotFound }"),
       "No such file or directory (os error 2)", "Io(Os { code: 2, kind: NotFound })",
       "\"No such file or directory (os error 2)\""},
      {AppError::AuthError("denied"), "denied", "AuthError(\"denied\")", "\"denied\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.display(), c.display);
    EXPECT_EQ(c.err.debug(), c.debug);
    EXPECT_EQ(c.err.to_json().dump(), c.json);
  }
}

TEST(ManagedState, PanicsOnDoubleRegistrationAndMissingLookup) {
  fw::StateManager states;
  try {
    states.get<app_lib::AppState>();
    FAIL() << "lookup before registration must panic";
  } catch (const fw::Panic& p) {
    EXPECT_STREQ(p.what(), "state() called before manage() for app_lib::AppState");
  }
  states.manage<app_lib::AppState>();
  states.manage<app_lib::InitState>();
  try {
    states.manage<app_lib::AppState>();
    FAIL() << "second registration must panic";
  } catch (const fw::Panic& p) {
    EXPECT_STREQ(p.what(), "state for type 'app_lib::AppState' is already being managed");
  }
  auto& init = states.get<app_lib::InitState>();
  EXPECT_FALSE(*init.block_close.read());
  EXPECT_FALSE(states.get<app_lib::AppState>().server_sender->read()->has_value());
}

TEST(Locks, APanicWhileWritingPoisons) {
  fw::RwLock<int> lock(1);
  try {
    auto g = lock.write();
    *g = 2;
    fw::panic("boom");
  } catch (const fw::Panic&) {
  }
  auto r = lock.read();
  EXPECT_TRUE(r.poisoned());
  EXPECT_EQ(r.error().display(), "poisoned lock: another task failed inside");
  EXPECT_EQ(*r, 2);

  fw::RwLock<int> calm(1);
  try {
    auto g = calm.read();
    fw::panic("reader");
  } catch (const fw::Panic&) {
  }
  EXPECT_TRUE(calm.write().ok()) << "a panicking reader does not poison";
}

namespace {
std::chrono::system_clock::time_point at(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  const sys_days date = year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)};
  return system_clock::time_point(date) + hours{h} + minutes{mi} + seconds{s};
}
}  // namespace

TEST(Log, LineLayoutIsUtc) {
  using pelmark::log::Level;
  EXPECT_EQ(pelmark::log::format_line(at(2026, 3, 4, 5, 6, 7), "app_lib", Level::Info, "🚨 Exit requested!"),
            "[2026-03-04][05:06:07][app_lib][INFO] 🚨 Exit requested!");
  EXPECT_EQ(pelmark::log::format_line(at(2026, 12, 31, 23, 59, 59), "app_lib::commands", Level::Warn, "w"),
            "[2026-12-31][23:59:59][app_lib::commands][WARN] w");
  EXPECT_EQ(pelmark::log::format_line(at(2026, 1, 1, 0, 0, 0), "t", Level::Error, ""),
            "[2026-01-01][00:00:00][t][ERROR] ");
}

TEST(Log, FullFileIsMovedAsideAndKept) {
  namespace fs = std::filesystem;
  // In a folder whose name no ANSI code page holds (a user's profile can be such a folder).
#ifdef _WIN32
  const fs::path name = L"\u0141ucja \u674E";
#else
  const fs::path name = "\xC5\x81ucja \xE6\x9D\x8E";
#endif
  const fs::path base = fs::temp_directory_path() / ("pelmark-log-test-" + std::to_string(getpid()));
  const fs::path dir = base / name;
  fs::remove_all(base);
  {
    // closed before the folder goes: Windows keeps open files
    pelmark::log::RotatingFile file(dir, "Pelmark", 40000);
    auto t0 = at(2026, 5, 6, 7, 8, 9);
    std::string line(99, 'x');  // 100 bytes with the line feed
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(file.write(line, t0));
    EXPECT_EQ(fs::file_size(file.current_path()), 40000u);
    ASSERT_TRUE(file.write("next", t0));
    fs::path rotated = dir / "Pelmark_2026-05-06_07-08-09.log";
    ASSERT_TRUE(fs::exists(rotated));
    EXPECT_EQ(fs::file_size(rotated), 40000u);
    EXPECT_EQ(fs::file_size(file.current_path()), 5u);

    // A second rotation within the same second keeps the first one as ".bak".
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(file.write(line, t0));
    fs::path kept = rotated;
    kept += ".bak";
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(fs::file_size(kept), 40000u);
    EXPECT_TRUE(fs::exists(rotated));
  }
  fs::remove_all(base);
}

// Many rotations within one second, as a flood of records makes them: every record is in exactly one
// file, in order when the files are read oldest first, and no file is over the limit.
TEST(Log, RotationsWithinOneSecondLoseNoRecord) {
  namespace fs = std::filesystem;
  struct Case {
    const char* how;
    std::size_t batch;  // records to one call; 1: write()
  };
  for (const Case c : {Case{"one record at a time", 1}, Case{"in batches", 37}}) {
    SCOPED_TRACE(c.how);
    const fs::path dir = fs::temp_directory_path() / ("pelmark-log-rotations-" + std::to_string(getpid()));
    fs::remove_all(dir);
    const auto t0 = at(2026, 5, 6, 7, 8, 9);
    std::string expected;
    {
      pelmark::log::RotatingFile file(dir, "Pelmark", 40000);
      std::vector<std::string> records;
      // 5,000 records of 60 to 140 bytes: a dozen rotations, all in the same second
      for (int i = 0; i < 5000; ++i)
        records.push_back("record " + std::to_string(i) + " " + std::string(50 + i * 37 % 81, 'x'));
      for (std::size_t at_record = 0; at_record < records.size(); at_record += c.batch) {
        std::vector<std::string_view> lines;
        for (std::size_t i = at_record; i < std::min(records.size(), at_record + c.batch); ++i) {
          lines.emplace_back(records[i]);
          expected += records[i] + "\n";
        }
        ASSERT_TRUE(c.batch == 1 ? file.write(lines[0], t0) : file.write_lines(lines, t0));
      }
    }
    // Oldest first: ".bak", ".bak.2", ..., the time-stamped name, then the current file.
    const fs::path stamped = dir / "Pelmark_2026-05-06_07-08-09.log";
    std::vector<fs::path> order;
    for (int n = 1;; ++n) {
      fs::path kept = stamped;
      kept += n == 1 ? std::string(".bak") : ".bak." + std::to_string(n);
      if (!fs::exists(kept)) break;
      order.push_back(kept);
    }
    order.push_back(stamped);
    order.push_back(dir / "Pelmark.log");
    EXPECT_GE(order.size(), 10u);
    EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator())),
              order.size());
    std::string text;
    for (const auto& f : order) {
      EXPECT_LE(fs::file_size(f), 40000u) << f;
      std::ifstream in(f, std::ios::binary);
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_TRUE(text == expected) << "the files hold " << text.size() << " bytes of " << expected.size();
    fs::remove_all(dir);
  }
}

// A user deletes the log file, or its whole folder, while the program runs. Records written after
// that reach a file under the log's name, on disk at once (the folder and file are made again), not
// the deleted file the logger still had open. Windows refuses both deletions while the file is open:
// there every record stays in the one file.
TEST(Log, RecordsAfterTheFileOrItsFolderIsDeletedReachTheLogsName) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    bool whole_folder;
  };
  for (const Case c : {Case{"the file", false}, Case{"its folder", true}}) {
    SCOPED_TRACE(c.what);
    const fs::path base = fs::temp_directory_path() / ("pelmark-log-deleted-" + std::to_string(getpid()));
    const fs::path dir = base / "logs";
    fs::remove_all(base);
    const auto t0 = at(2026, 5, 6, 7, 8, 9);
    auto on_disk = [&dir] {
      std::ifstream in(dir / "Pelmark.log", std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    {
      pelmark::log::RotatingFile file(dir, "Pelmark", 40000);
      ASSERT_TRUE(file.write("before", t0));
      std::error_code ec;
      if (c.whole_folder)
        fs::remove_all(dir, ec);
      else
        fs::remove(file.current_path(), ec);
#ifdef _WIN32
      EXPECT_TRUE(ec) << "deleted while open";
      const std::string kept = "before\n";
#else
      ASSERT_FALSE(ec) << ec.message();
      ASSERT_FALSE(fs::exists(file.current_path()));
      const std::string kept;
#endif
      std::string expected = kept;
      for (const char* record : {"after 1", "after 2", "after 3"}) {
        EXPECT_TRUE(file.write(record, t0)) << record;
        expected += std::string(record) + "\n";
        EXPECT_EQ(on_disk(), expected) << "after " << record;
      }
    }
    EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator())), 1u)
        << "the current file only";
    fs::remove_all(base);
  }
}

TEST(Log, NothingIsWrittenBeforeInstallAndDebugIsDropped) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("pelmark-log-level-" + std::to_string(getpid()));
  fs::remove_all(dir);
  // Both targets are watched from the first record on: a record kept back and written at install time
  // would show as much as one written at once.
  testing::internal::CaptureStdout();
  pelmark::log::info("app_lib", "before");  // no logger yet: dropped
  pelmark::log::Settings s;
  s.to_stdout = true;
  s.log_dir = dir;
  s.file_name = "Pelmark";
  pelmark::log::install(s);
  pelmark::log::debug("app_lib", "debug record");
  pelmark::log::info("app_lib", "info record");
  pelmark::log::install({pelmark::log::Level::Off, false, false});
  pelmark::log::info("app_lib", "after");  // uninstalled: dropped
  const std::string out = testing::internal::GetCapturedStdout();
  std::string file;
  {
    std::ifstream in(dir / "Pelmark.log");  // closed before the folder goes: Windows keeps open files
    file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  struct Target {
    const char* name;
    const std::string& text;
  };
  for (const Target& t : {Target{"standard output", out}, Target{"log file", file}}) {
    // One line, the info record: "[date][time" is 21 bytes.
    ASSERT_GT(t.text.size(), 21u) << t.name;
    EXPECT_EQ(t.text.substr(21), "][app_lib][INFO] info record\n") << t.name;
  }
  fs::remove_all(dir);
}

namespace {
// The folder of the test below. The death test's child runs the test again in a process of its own:
// it finds the parent's folder in the environment it inherits.
std::filesystem::path end_test_folder() {
  constexpr const char* variable = "PELMARK_LOG_END_TEST_DIR";
  if (const char* dir = std::getenv(variable)) return dir;
  const auto dir = std::filesystem::temp_directory_path() / ("pelmark-log-end-" + std::to_string(getpid()));
#ifdef _WIN32
  _putenv_s(variable, dir.string().c_str());
#else
  setenv(variable, dir.c_str(), 1);
#endif
  return dir;
}
}  // namespace

// The process ends (fw::end_process) while a worker writes long records: the log's finish lets the
// record being written complete and keeps the next one from starting, so the file ends with a whole
// line (a cut one would run into the next run's first record). A few rounds: where the end falls is a
// race.
TEST(LogDeathTest, TheEndOfTheProcessLeavesTheLastRecordWhole) {
  namespace fs = std::filesystem;
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  const fs::path dir = end_test_folder();
  const std::string record(1 << 20, 'x');  // long enough that the end mostly falls inside its write
  // The files of the rounds are checked after the last one: the child of a round's death test runs
  // the rounds before it again (without their deaths) and must get to its own.
  std::vector<std::string> files;
  for (int round = 1; round <= 5; ++round) {
    fs::remove_all(dir);
    EXPECT_EXIT(
        {
          pelmark::log::Settings s;
          s.to_stdout = false;
          s.log_dir = dir;
          s.file_name = "Pelmark";
          s.max_file_size = std::uint64_t{1} << 40;
          pelmark::log::install(s);
          pelmark::log::connect_framework();
          std::atomic<int> written{0};  // lives on: the block never ends
          std::thread([&record, &written] {
            for (;;) {
              pelmark::log::info("worker", record);
              ++written;
            }
          }).detach();
          while (written.load() < 2) std::this_thread::yield();
          fw::end_process(5);
        },
        ::testing::ExitedWithCode(5), "");
    std::ifstream in(dir / "Pelmark.log", std::ios::binary);
    files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // "[YYYY-MM-DD][HH:MM:SS][worker][INFO] " is 37 bytes.
  const std::size_t line_size = 37 + record.size() + 1;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& text = files[i];
    EXPECT_GE(text.size(), 2 * line_size) << "round " << i + 1;
    EXPECT_EQ(text.size() % line_size, 0u) << "round " << i + 1 << ": the file ends inside a record";
    EXPECT_TRUE(!text.empty() && text.back() == '\n') << "round " << i + 1;
  }
  fs::remove_all(dir);
}

TEST(EventNames, LettersDigitsAndFourMarks) {
  struct Case {
    const char* name;
    bool ok;
  };
  const Case cases[] = {{"dns::query", true},
                        {"a-b/c_d:9", true},
                        {"événement", true},
                        {"", true},
                        {"dns query", false},
                        {"dns.query", false},
                        {"a*b", false},
                        {"\xff", false},
                        // above U+FFFF: a symbol, and an unassigned code point whose low 16 bits are a letter
                        {"a\xF0\x9F\x98\x80", false},
                        {"a\xF0\x9F\xBC\xA1", false}};
  for (const auto& c : cases) EXPECT_EQ(fw::is_valid_event_name(c.name), c.ok) << c.name;
}
