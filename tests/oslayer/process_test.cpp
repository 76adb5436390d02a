// Child processes: this test program started again by bare name in a child mode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "oslayer/system.hpp"
#include "oslayer/text.hpp"
#include "test_support.hpp"

#include <cctype>
#include <filesystem>
#include <fstream>

#ifdef _WIN32
#include <windows.h>

#include <cstring>
#include <tuple>
#include <vector>

#include "wow64_probe.hpp"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace oslayer;
using namespace std::string_literals;

namespace {

class ChildProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#ifndef _WIN32
    // Windows finds a bare name in the starting program's folder; PATH stands in for that here.
    const char* old = std::getenv("PATH");
    std::string path = ostest::self_dir() + ":" + (old ? old : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
#endif
  }

  Result<ProcessOutput> child(std::vector<std::string> args, std::uint32_t flags = 0,
                              std::uint32_t limit = no_time_limit) {
    args.insert(args.begin(), "--child");
    return real_system().run_process(ostest::self_bare_name(), args, flags, limit);
  }
};

TEST_F(ChildProcess, KeepsRawBytesOfBothStreamsAndTheExitCode) {
  // A child that ends in time is not affected by a time limit.
  for (std::uint32_t limit : {no_time_limit, 60000u}) {
    for (std::uint32_t flags : {0u, create_no_window}) {
      auto r = child({"bytes"}, flags, limit);
      ASSERT_TRUE(r.ok()) << code(r.status);
      EXPECT_EQ(r.value.standard_output, "A\0B\xff\xfe\r\r\nend"s);
      EXPECT_EQ(r.value.standard_error, "to stderr\n");
      EXPECT_EQ(r.value.exit_code, 7u);
    }
  }
}

TEST_F(ChildProcess, ChildPastItsTimeLimitIsEndedAndReportedAsTimeout) {
  // Silent with its output open, and with its output closed but still running.
  // A child that had not yet written its id when its limit came (a slow start
  // on a busy machine) says nothing of whether it is ended: the limit is then
  // raised, each run still has to end as a timeout.
  for (const char* mode : {"hang", "hang-closed"}) {
    int pid = 0;
    for (std::uint32_t limit : {3000u, 20000u, 60000u}) {
      ostest::TestSystem t;
      const std::string pid_file = t.dir() + "/pid";
      auto r = child({mode, pid_file}, create_no_window, limit);
      EXPECT_EQ(r.status, Status::timeout) << mode << ", limit " << limit << " ms";
      std::ifstream in(pid_file);
      if (in >> pid) break;
      pid = 0;
    }
    ASSERT_NE(pid, 0) << mode << ": the child never started, even with a limit of 60 s";
    EXPECT_TRUE(ostest::process_ended(pid)) << mode << ": the child was left running";
  }
}

TEST_F(ChildProcess, Utf16AnswerOfAWmicStandInDecodes) {
  auto r = child({"wmic-utf16"}, create_no_window, 60000);
  ASSERT_TRUE(r.ok()) << code(r.status);
  EXPECT_EQ(decode_console_output(r.value.standard_output), "ProcessorId       \r\nBFEBFBFF000906EA  \r\n\r\n");
}

TEST_F(ChildProcess, StandardInputIsEmpty) {
  auto r = child({"stdin"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.standard_output, "stdin-bytes=0");
  EXPECT_EQ(r.value.exit_code, 0u);
}

TEST_F(ChildProcess, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {"cpu",     "a b",  "",          "q\"uote",          "back\\slash\\",
                                         "two\\\\", "\\\"", "tab\there", "\xC3\xA9t\xC3\xA9"};
  std::vector<std::string> call = {"echo-args"};
  call.insert(call.end(), args.begin(), args.end());
  auto r = child(call);
  ASSERT_TRUE(r.ok());
  std::string expected;
  for (const auto& a : args) expected += std::to_string(a.size()) + ":" + a + "\n";
  EXPECT_EQ(r.value.standard_output, expected);
}

TEST_F(ChildProcess, LargeOutputOnBothStreamsDoesNotStall) {
  auto r = child({"big", "1048576"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.standard_output.size(), 1048576u);
  EXPECT_EQ(r.value.standard_error.size(), 1048576u);
  EXPECT_EQ(r.value.standard_output.find_first_not_of('o'), std::string::npos);
}

TEST_F(ChildProcess, MissingProgramIsFileNotFound) {
  auto r = real_system().run_process("pelmark-no-such-program-" + ostest::unique_name(), {"cpu"});
  EXPECT_EQ(r.status, Status::file_not_found);
}

#ifdef _WIN32
std::wstring system_folder() {
  wchar_t buf[MAX_PATH + 1];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
  return std::wstring(buf, n);
}

std::filesystem::path native_path(const std::string& utf8) {
  std::u16string w = utf8_to_utf16(utf8);
  return std::filesystem::path(std::wstring(w.begin(), w.end()));
}

std::string utf8(const std::wstring& w) { return utf16_to_utf8_lossy(std::u16string(w.begin(), w.end())); }

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(Wmic, ProgramIsAnExistingFileOfTheSystemFolder) {
  auto program = real_system().wmic_program();
  if (program.status == Status::file_not_found) GTEST_SKIP() << "no wmic on this system";
  ASSERT_TRUE(program.ok()) << code(program.status);
  const std::filesystem::path path = native_path(program.value);
  EXPECT_TRUE(path.is_absolute()) << program.value;
  EXPECT_TRUE(std::filesystem::is_regular_file(path)) << program.value;
  const std::string folder = lower(utf8(system_folder()));
  EXPECT_EQ(lower(program.value).rfind(folder + "\\", 0), 0u) << program.value;
}

// The 32-bit program on 64-bit Windows names wmic by the system folder's path, which the file system
// redirects for it to the 32-bit system folder: the program it starts is the 32-bit wmic.
TEST(Wmic, UnderWow64ThePathIsThe32BitSystemFoldersProgram) {
  auto kind = ostest::process_kind();
  if (!kind || !kind->wow64) GTEST_SKIP() << "not a 32-bit process on 64-bit Windows";
  auto program = real_system().wmic_program();
  if (program.status == Status::file_not_found) GTEST_SKIP() << "no wmic on this system";
  ASSERT_TRUE(program.ok()) << code(program.status);
  wchar_t wow[MAX_PATH + 1];
  UINT n = GetSystemWow64DirectoryW(wow, MAX_PATH + 1);
  ASSERT_GT(n, 0u);
  const std::wstring relative = native_path(program.value).wstring().substr(system_folder().size());
  // The same file, told by its volume and file index.
  auto identity = [](const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return ok ? std::make_tuple(info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow)
              : std::make_tuple(DWORD(0), DWORD(0), DWORD(0));
  };
  const auto named = identity(native_path(program.value).wstring());
  ASSERT_NE(named, std::make_tuple(DWORD(0), DWORD(0), DWORD(0))) << program.value;
  EXPECT_EQ(named, identity(std::wstring(wow, n) + relative)) << program.value;
  // and it is a 32-bit program
  std::ifstream in(native_path(program.value), std::ios::binary);
  std::vector<char> head(4096);
  in.read(head.data(), std::streamsize(head.size()));
  ASSERT_GE(in.gcount(), 0x40);
  std::uint32_t pe = 0;
  std::memcpy(&pe, head.data() + 0x3c, 4);
  ASSERT_LT(pe + 6, std::uint32_t(in.gcount()));
  std::uint16_t machine = 0;
  std::memcpy(&machine, head.data() + pe + 4, 2);
  EXPECT_EQ(machine, IMAGE_FILE_MACHINE_I386) << program.value;
}

// A wmic.exe planted in the current folder: a bare name would start it, the
// system's program path never does.
TEST(Wmic, PlantedCopyInTheCurrentFolderIsNotStarted) {
  ostest::TestSystem t;
  const std::filesystem::path planted = native_path(t.dir()) / "wmic.exe";
  std::filesystem::copy_file(native_path(ostest::self_dir()) / native_path(ostest::self_bare_name() + ".exe"), planted);
  wchar_t old_dir[MAX_PATH + 1];
  DWORD old_len = GetCurrentDirectoryW(MAX_PATH + 1, old_dir);
  ASSERT_TRUE(SetCurrentDirectoryW(planted.parent_path().c_str()));
  auto bare = real_system().run_process("wmic", {"cpu", "get", "ProcessorId"}, create_no_window, 60000);
  auto program = real_system().wmic_program();
  Result<ProcessOutput> fixed = program.status;
  // The emulator's wmic may never answer: the time limit ends it then.
  if (program.ok())
    fixed = real_system().run_process(program.value, {"cpu", "get", "ProcessorId"}, create_no_window, 5000);
  SetCurrentDirectoryW(std::wstring(old_dir, old_len).c_str());

  ASSERT_TRUE(bare.ok()) << code(bare.status);
  EXPECT_NE(bare.value.standard_output.find("planted wmic"), std::string::npos) << "the fixture plants nothing";
  EXPECT_TRUE(fixed.ok() || fixed.status == Status::timeout) << code(fixed.status);
  if (fixed.ok()) EXPECT_EQ(fixed.value.standard_output.find("planted wmic"), std::string::npos);
}

// Where wmic answers in time, its output has the column header.
TEST(Wmic, AnswersOrIsEndedByTheTimeLimit) {
  auto program = real_system().wmic_program();
  if (program.status == Status::file_not_found) GTEST_SKIP() << "no wmic on this system";
  ASSERT_TRUE(program.ok());
  auto r = real_system().run_process(program.value, {"cpu", "get", "ProcessorId"}, create_no_window, 10000);
  if (r.status == Status::timeout) GTEST_SKIP() << "wmic did not answer within 10 s (an emulator without display)";
  ASSERT_TRUE(r.ok()) << code(r.status);
  EXPECT_NE(decode_console_output(r.value.standard_output).find("ProcessorId"), std::string::npos);
}
#else
TEST_F(ChildProcess, ProgramThatCannotBeExecutedIsAccessDenied) {
  ostest::TestSystem t;
  const std::string name = "pelmark-not-executable";
  std::ofstream(t.dir() + "/" + name) << "#!/bin/sh\necho hi\n";
  ::chmod((t.dir() + "/" + name).c_str(), 0644);
  const std::string old = std::getenv("PATH");
  ::setenv("PATH", (t.dir() + ":" + old).c_str(), 1);
  auto r = real_system().run_process(name, {});
  ::setenv("PATH", old.c_str(), 1);
  EXPECT_EQ(r.status, Status::access_denied);
}
#endif

}  // namespace
