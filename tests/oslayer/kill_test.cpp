// Ending a child process kept running: this test program started again in a child mode, then killed
// through its handle, through a handle that may not end it, and after it has ended on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "oslayer/child.hpp"
#include "test_support.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace oslayer;
using namespace std::chrono_literals;

namespace {

std::string self_path() {
#ifdef _WIN32
  return (std::filesystem::path(ostest::self_dir()) / (ostest::self_bare_name() + ".exe")).string();
#else
  return (std::filesystem::path(ostest::self_dir()) / ostest::self_bare_name()).string();
#endif
}

#ifdef _WIN32
constexpr std::uint32_t killed_exit_code = kill_exit_code;
#else
constexpr std::uint32_t killed_exit_code = 128 + 9;  // SIGKILL
#endif

// A child of this test that runs until it is ended; `pid_file` tells when it is up.
StartedChild start_hanging(const ostest::TestSystem& t) {
  const std::string pid_file = t.dir() + "/pid";
  auto started = start_child(self_path(), {"--child", "hang", pid_file});
  EXPECT_TRUE(started.ok()) << code(started.status);
  for (int i = 0; i < 6000 && !std::filesystem::exists(pid_file); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists(pid_file)) << "the child never came up";
  return std::move(started.value);
}

// Whether the child has ended, without waiting for it (on Linux it stays a zombie).
bool has_ended(const StartedChild& child) {
#ifdef _WIN32
  return WaitForSingleObject(reinterpret_cast<HANDLE>(child.process.native()), 0) == WAIT_OBJECT_0;
#else
  siginfo_t info{};
  return ::waitid(P_PIDFD, static_cast<id_t>(child.process.native()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid != 0;
#endif
}

// A child of this test that ends at once with exit code 7; it is left unwaited for.
constexpr std::uint32_t own_exit_code = 7;
StartedChild start_ended() {
  auto started = start_child(self_path(), {"--child", "bytes"});
  EXPECT_TRUE(started.ok()) << code(started.status);
  for (int i = 0; i < 1000 && !has_ended(started.value); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(has_ended(started.value)) << "the child did not end";
  return std::move(started.value);
}

// Asks `kill` of a handle of the same process that may wait for it but not end it.
Status kill_without_the_right(const StartedChild& child) {
#ifdef _WIN32
  HANDLE limited = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, child.id);
  if (limited == nullptr) return static_cast<Status>(GetLastError());
  return ProcessHandle(reinterpret_cast<std::intptr_t>(limited)).kill();
#else
  // Another user's process may not be signalled: ask from a copy of this test that has given up root.
  const pid_t asker = ::fork();
  if (asker == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(255);
    ProcessHandle borrowed(child.process.native());
    const Status s = borrowed.kill();
    (void)borrowed.release();
    ::_exit(static_cast<int>(s));  // the Status codes asked about here fit an exit code
  }
  int status = 0;
  while (::waitpid(asker, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return Status::gen_failure;
  return static_cast<Status>(WEXITSTATUS(status));
#endif
}

bool may_drop_rights() {
#ifdef _WIN32
  return true;
#else
  return ::geteuid() == 0;
#endif
}

}  // namespace

TEST(ChildKill, RunningChildIsEndedWithTheKillExitCode) {
  ostest::TestSystem t;
  StartedChild child = start_hanging(t);
  ASSERT_EQ(child.process.kill(), Status::ok);
  auto ended = child.process.wait(30000);
  ASSERT_TRUE(ended.ok()) << code(ended.status);
  EXPECT_EQ(ended.value, killed_exit_code);
  EXPECT_TRUE(ostest::process_ended(static_cast<int>(child.id)));
}

TEST(ChildKill, ChildThatHasEndedCountsAsKilled) {
  // Ended but not yet waited for, and ended and waited for (on Linux: reaped, so gone altogether).
  for (bool waited : {false, true}) {
    StartedChild child = start_ended();
    if (waited) ASSERT_EQ(child.process.wait(30000).value, own_exit_code);
    EXPECT_EQ(child.process.kill(), Status::ok) << (waited ? "waited" : "not waited");
    if (!waited) EXPECT_EQ(child.process.wait(30000).value, own_exit_code) << "the exit code is the child's own";
  }
}

TEST(ChildKill, HandleWithoutTheRightToEndIt) {
  if (!may_drop_rights()) GTEST_SKIP() << "needs root to ask as another user";
  ostest::TestSystem t;
  StartedChild running = start_hanging(t);
  // The running child is not ended, and the refusal is reported.
  EXPECT_EQ(kill_without_the_right(running), Status::access_denied);
  EXPECT_EQ(running.process.wait(300).status, Status::timeout) << "the child was ended all the same";
  ASSERT_EQ(running.process.kill(), Status::ok);
  EXPECT_EQ(running.process.wait(30000).value, killed_exit_code);

  // A child that has ended already counts as killed, whoever asks.
  StartedChild ended = start_ended();
  EXPECT_EQ(kill_without_the_right(ended), Status::ok);
  EXPECT_EQ(ended.process.wait(30000).value, own_exit_code);
}

TEST(ChildKill, NoProcessBehindTheHandleIsInvalidHandle) {
  EXPECT_EQ(ProcessHandle().kill(), Status::invalid_handle);
  EXPECT_EQ(ProcessHandle().wait(0).status, Status::invalid_handle);
}

TEST(ChildKill, MissingProgramIsFileNotFound) {
  EXPECT_EQ(start_child(ostest::self_dir() + "/pelmark-no-such-program-" + ostest::unique_name(), {}).status,
            Status::file_not_found);
}
