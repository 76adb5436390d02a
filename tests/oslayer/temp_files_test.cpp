// Leftovers of interrupted saves: which temporary files beside a target are removed, against real
// processes (this test program started again and left running, then ended).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "oslayer/child.hpp"
#include "oslayer/system.hpp"
#include "oslayer/temp_files.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

// Never the id of a process: above the largest Linux process id, and not a multiple of four as
// Windows process ids are.
constexpr const char* no_such_pid = "999999999";

void touch(const fs::path& p) { std::ofstream(p, std::ios::binary) << "partial"; }

std::string self_path() {
#ifdef _WIN32
  return ostest::self_dir() + "\\" + ostest::self_bare_name() + ".exe";
#else
  return ostest::self_dir() + "/" + ostest::self_bare_name();
#endif
}

}  // namespace

TEST(StaleTempFiles, OnlyOurOwnNamesOfWritersThatAreGoneOrLongStill) {
  ostest::TestSystem t;
  const fs::path target = fs::path(t.dir()) / "store.json";
  const fs::path folder = target.parent_path();
  const std::string dead = std::string("store.json.tmp-") + no_such_pid + "-0";
  const fs::path live = oslayer::temp_file_for(target, 7);  // this process, writing now
  const fs::path live_but_old = oslayer::temp_file_for(target, 8);
  const std::vector<std::string> others = {
      "store.json",
      "store.json.tmp-",
      "store.json.tmp-12",
      std::string("store.json.tmp-") + no_such_pid,
      std::string("store.json.tmp-") + no_such_pid + "-",
      std::string("store.json.tmp-") + no_such_pid + "-1.bak",
      std::string("store.json.tmp-x") + no_such_pid + "-1",
      "store.json.tmp-0-1",
      std::string("other.json.tmp-") + no_such_pid + "-0",
      std::string("xstore.json.tmp-") + no_such_pid + "-0",
      "store.json.lock",
  };
  touch(target);
  touch(folder / dead);
  touch(live);
  touch(live_but_old);
  fs::last_write_time(live_but_old,
                      fs::file_time_type::clock::now() - oslayer::stale_temp_age - std::chrono::minutes(1));
  for (const auto& name : others) touch(folder / name);
  fs::create_directory(folder / (std::string("store.json.tmp-") + no_such_pid + "-9"));  // not a file

  EXPECT_EQ(oslayer::remove_stale_temp_files(target), 2u);
  EXPECT_FALSE(fs::exists(folder / dead)) << "its writer is gone";
  EXPECT_FALSE(fs::exists(live_but_old)) << "unchanged for longer than any save takes";
  EXPECT_TRUE(fs::exists(live)) << "a running writer's file is kept";
  for (const auto& name : others) EXPECT_TRUE(fs::exists(folder / name)) << name;
  EXPECT_TRUE(fs::is_directory(folder / (std::string("store.json.tmp-") + no_such_pid + "-9")));

  // A target in a folder that does not exist: nothing to do.
  EXPECT_EQ(oslayer::remove_stale_temp_files(folder / "missing" / "store.json"), 0u);
}

TEST(StaleTempFiles, AnotherProcessKeepsItsFileWhileItRunsAndLosesItAfter) {
  ostest::TestSystem t;
  const fs::path target = fs::path(t.dir()) / "HKEY_CURRENT_USER.json";
  const std::string pid_file = t.dir() + "/pid";
  // The child runs until it is ended below.
  auto started = oslayer::start_child(self_path(), {"--child", "hang", pid_file});
  ASSERT_TRUE(started.ok()) << code(started.status);
  struct EndedAtLast {  // also when a check below stops the test
    oslayer::ProcessHandle& process;
    ~EndedAtLast() { (void)process.kill(); }
  } ended_at_last{started.value.process};
  std::string pid;
  for (int i = 0; i < 1200 && pid.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream(pid_file) >> pid;
  }
  ASSERT_FALSE(pid.empty()) << "the child never started";
  ASSERT_TRUE(oslayer::process_running(std::stoull(pid)));
  const fs::path theirs = target.string() + ".tmp-" + pid + "-3";
  touch(theirs);

  EXPECT_EQ(oslayer::remove_stale_temp_files(target), 0u);
  EXPECT_TRUE(fs::exists(theirs));

  ASSERT_EQ(started.value.process.kill(), oslayer::Status::ok);
  ASSERT_TRUE(started.value.process.wait(30000).ok());
  for (int i = 0; i < 600 && oslayer::process_running(std::stoull(pid)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(oslayer::remove_stale_temp_files(target), 1u);
  EXPECT_FALSE(fs::exists(theirs));
}
