// Shared by the OS-layer tests of both builds.
#pragma once

#include <string>
#include <vector>

#include "oslayer/system.hpp"

namespace ostest {

// The System under test with a registry the test may change freely: on Linux
// a host System whose hives are files in a fresh temporary folder (HKLM empty),
// on Windows the real system (tests then keep to keys named by unique_name and
// remove them again with delete_test_tree).
class TestSystem {
 public:
  TestSystem();
  ~TestSystem();
  TestSystem(const TestSystem&) = delete;
  TestSystem& operator=(const TestSystem&) = delete;

  oslayer::System& sys() { return *sys_; }
  // A temporary folder of this test (removed at the end).
  const std::string& dir() const { return dir_; }
  // Removes HKEY_CURRENT_USER\<path> with all its sub-keys, also at the end.
  void delete_test_tree(const std::string& path);

 private:
  oslayer::System* sys_ = nullptr;
  std::string dir_;
  std::vector<std::string> trees_;
  struct Owned;
  Owned* owned_ = nullptr;
};

// A name no other test run uses at the same time ("pelmark-test-<pid>-<n>").
std::string unique_name();

// This test program: its folder and its name for a bare-name start.
std::string self_dir();
std::string self_bare_name();

// True once the process with this id has ended (or is gone).
bool process_ended(int pid);

// What this program prints when it is started under the name "wmic".
inline constexpr const char* planted_wmic_answer = "planted wmic\n";  // "\r\n" on Windows

// Entry of the child modes that process tests start this program in.
// Returns -1 when argv does not ask for a child mode.
int run_child_mode(int argc, char** argv);

}  // namespace ostest
