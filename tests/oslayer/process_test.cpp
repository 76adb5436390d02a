// Child processes: this test program started again by bare name in a child mode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "oslayer/system.hpp"
#include "oslayer/text.hpp"
#include "test_support.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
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

  Result<ProcessOutput> child(std::vector<std::string> args, std::uint32_t flags = 0) {
    args.insert(args.begin(), "--child");
    return real_system().run_process(ostest::self_bare_name(), args, flags);
  }
};

TEST_F(ChildProcess, KeepsRawBytesOfBothStreamsAndTheExitCode) {
  for (std::uint32_t flags : {0u, create_no_window}) {
    auto r = child({"bytes"}, flags);
    ASSERT_TRUE(r.ok()) << code(r.status);
    EXPECT_EQ(r.value.standard_output, "A\0B\xff\xfe\r\r\nend"s);
    EXPECT_EQ(r.value.standard_error, "to stderr\n");
    EXPECT_EQ(r.value.exit_code, 7u);
  }
}

TEST_F(ChildProcess, StandardInputIsEmpty) {
  auto r = child({"stdin"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.standard_output, "stdin-bytes=0");
  EXPECT_EQ(r.value.exit_code, 0u);
}

TEST_F(ChildProcess, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {"cpu", "a b", "", "q\"uote", "back\\slash\\",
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
// The emulator's wmic writes UTF-16LE with a byte-order mark to a pipe,
// Windows' own writes 8-bit text; where wmic exists it must start and answer.
TEST_F(ChildProcess, WmicAnswersWhereItExists) {
  auto r = real_system().run_process("wmic", {"cpu", "get", "ProcessorId"});
  if (r.status == Status::file_not_found) GTEST_SKIP() << "no wmic on this system";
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
