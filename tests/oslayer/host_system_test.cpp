// The Linux build's machine description, checked against what Linux itself reports.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/cpuid.hpp"
#include "oslayer/system.hpp"
#include "test_support.hpp"

using namespace oslayer;
namespace fs = std::filesystem;

namespace {

// Returns what follows the prefix on the first line that starts with it. It returns empty if the
// file can't be opened or no line matches. With an empty prefix, every line matches at position 0,
// so the whole first line comes back.
std::string read_line_of(const std::string& path, const std::string& prefix) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  return {};
}

// Strips leading spaces and tabs and trailing spaces, tabs and newlines. An all-blank string ends
// up empty because both erase calls then start at position 0.
std::string trim(std::string s) {
  s.erase(0, s.find_first_not_of(" \t"));
  s.erase(s.find_last_not_of(" \t\n") + 1);
  return s;
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // Saves the old value before changing it. A null value unsets the variable instead of setting
  // it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // Puts back the saved value, or unsets the variable if it was absent. The name pointer must
  // still be valid at this point.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HostSystem, HostNameIsTheNodeNamesFirstLabel) {
  char buf[256] = {};
  // Passing one byte less than the buffer keeps the last byte zero, so the name stays terminated
  // even if it is cut short.
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  std::string expected(buf);
  // Keeps the text before the first dot, for example "node.lan" gives "node". A name without a dot
  // is kept whole, since npos keeps the full length.
  expected = expected.substr(0, expected.find('.'));
  EXPECT_EQ(real_system().physical_dns_host_name().value, expected);
}

TEST(HostSystem, ProcessorCountFollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(real_system().processor_count(), static_cast<std::uint32_t>(CPU_COUNT(&saved)));
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  // The saved mask is restored before the check, so a failure doesn't leave the rest of the run
  // pinned to one CPU.
  const std::uint32_t seen = real_system().processor_count();
  ::sched_setaffinity(0, sizeof saved, &saved);
  EXPECT_EQ(seen, 1u);
}

TEST(HostSystem, MemoryIsMemTotal) {
  // MemTotal is given in kB. The stream skips the leading blanks, so "   16314236 kB" reads as
  // 16314236 and is compared as 16314236 * 1024 bytes.
  std::istringstream in(read_line_of("/proc/meminfo", "MemTotal:"));
  std::uint64_t kib = 0;
  in >> kib;
  ASSERT_GT(kib, 0u);
  EXPECT_EQ(real_system().total_physical_memory().value, kib * 1024);
}

TEST(HostSystem, BrandBytesAreCutAtNulAndMustBeUtf8) {
  struct Case {
    std::string bytes, brand;
  };
  using std::string_literals::operator""s;
  // The cases cover these rules: text is cut at the first NUL, all 48 bytes are kept when there is
  // no NUL, a leading NUL gives empty, a stray 0xFF byte gives empty, and a valid two-byte UTF-8
  // letter is kept.
  const Case cases[] = {
      {"  Intel(R) Xeon(R) CPU  \0garbage"s, "  Intel(R) Xeon(R) CPU  "},
      {std::string(48, 'x'), std::string(48, 'x')},
      {"\0AMD"s, ""},
      {"Bad \xFF byte"s, ""},
      {"Caf\xC3\xA9"s, "Caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    char bytes[48] = {};
    // Shorter inputs leave the rest of the 48-byte buffer zero.
    std::copy_n(c.bytes.begin(), std::min<std::size_t>(48, c.bytes.size()), bytes);
    EXPECT_EQ(detail::brand_from_cpuid_bytes(bytes), c.brand);
  }
}

TEST(HostSystem, AdaptersAreTheKernelsInterfacesWithTheirAddresses) {
  auto adapters = real_system().adapter_addresses();
  ASSERT_TRUE(adapters.ok());
  std::vector<std::string> listed;
  for (const auto& a : adapters.value) {
    listed.push_back(a.name);
    // The sysfs address file ends in a newline, which trim removes.
    const std::string sys_addr = trim(read_line_of("/sys/class/net/" + a.name + "/address", ""));
    std::string ours;
    for (std::uint32_t i = 0; i < a.physical_address_length; ++i) {
      char hex[4];
      // Writes lowercase hex bytes joined by colons, for example 0x00 0x1a gives "00:1a". The
      // 4-byte buffer holds ":xx" and its terminator.
      std::snprintf(hex, sizeof hex, i ? ":%02x" : "%02x", a.physical_address[i]);
      ours += hex;
    }
    EXPECT_EQ(ours, sys_addr) << a.name;
    if (a.name == "lo") {
      EXPECT_TRUE(std::all_of(a.physical_address.begin(), a.physical_address.begin() + 6,
                              [](std::uint8_t b) { return b == 0; }));
    }
  }
  // This checks the other direction: every interface the kernel lists must also be among the
  // adapters.
  for (const auto& e : fs::directory_iterator("/sys/class/net"))
    EXPECT_NE(std::find(listed.begin(), listed.end(), e.path().filename().string()), listed.end())
        << e.path().filename();
}

TEST(HostSystem, RemoteSessionIsAnSshOrXrdpLogin) {
  // Clears all three variables first, so the test starts with no remote session. They are restored
  // when the test ends.
  ScopedEnv a("SSH_CONNECTION", nullptr), b("SSH_CLIENT", nullptr), c("XRDP_SESSION", nullptr);
  EXPECT_EQ(real_system().remote_session_metric(), 0);
  {
    ScopedEnv ssh("SSH_CONNECTION", "10.0.0.1 5000 10.0.0.2 22");
    EXPECT_NE(real_system().remote_session_metric(), 0);
  }
  // An XRDP_SESSION set to the empty string must still count as no remote session.
  ScopedEnv empty("XRDP_SESSION", "");
  EXPECT_EQ(real_system().remote_session_metric(), 0);
}

TEST(HostSystem, UserFoldersFollowXdgThenHome) {
  struct Case {
    const char *config, *data, *home;
    std::optional<std::string> roaming, local;
  };
  const Case cases[] = {
      {"/x/conf", "/x/data", "/home/u", "/x/conf", "/x/data"},
      {nullptr, nullptr, "/home/u", "/home/u/.config", "/home/u/.local/share"},
      {"relative", "", "/home/u", "/home/u/.config", "/home/u/.local/share"},
      {nullptr, nullptr, nullptr, std::nullopt, std::nullopt},
      {nullptr, nullptr, "not-absolute", std::nullopt, std::nullopt},
      {"/only/conf", nullptr, nullptr, "/only/conf", std::nullopt},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so each case's variables are restored before the next case.
    ScopedEnv x("XDG_CONFIG_HOME", c.config), y("XDG_DATA_HOME", c.data), h("HOME", c.home);
    auto roaming = real_system().roaming_app_data_dir();
    auto local = real_system().local_app_data_dir();
    EXPECT_EQ(roaming.ok() ? std::optional(roaming.value) : std::nullopt, c.roaming);
    EXPECT_EQ(local.ok() ? std::optional(local.value) : std::nullopt, c.local);
    if (!roaming.ok()) {
      EXPECT_EQ(roaming.status, Status::path_not_found);
    }
  }
}

// Runs in a child process; exits 0 when every check holds.
[[noreturn]] void check_mount_paths(const std::string& volume, const std::string& first_path, const std::string& dir) {
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::_Exit(1);
  };
  // A new mount namespace lets this child mount freely. Its mounts disappear when it exits.
  if (::unshare(CLONE_NEWNS) != 0) fail("unshare needs root");
  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  const std::string again = dir + "/again", folder = dir + "/folder", ram = dir + "/ram";
  fs::create_directories(again);
  fs::create_directories(folder);
  fs::create_directories(ram);
  fs::create_directories(first_path + "/.pelmark-bind-src-probe");
  if (::mount(first_path.c_str(), again.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("bind root");
  // When the volume's root is "/", /usr serves as the folder to bind.
  const std::string sub = first_path == "/" ? "/usr" : first_path + "/.pelmark-bind-src-probe";
  if (::mount(sub.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("bind folder");
  if (::mount("tmpfs", ram.c_str(), "tmpfs", 0, "size=1m") != 0) fail("tmpfs");
  // The path list is read while all three mounts exist, before the probe folder is removed.
  auto paths = real_system().volume_path_names(volume).value;
  auto has = [&](const std::string& p) { return std::find(paths.begin(), paths.end(), p) != paths.end(); };
  fs::remove(first_path + "/.pelmark-bind-src-probe");
  if (!has(first_path)) fail("first mount path missing");
  if (!has(again)) fail("second mount of the root missing");
  if (has(folder)) fail("bind mount of a folder counted as a mount path");
  if (real_system().drive_type(ram) != DriveType::ramdisk) fail("tmpfs is not a ram disk");
  if (real_system().drive_type(again) != DriveType::fixed) fail("mount path of a disk is not fixed");
  std::_Exit(0);
}

// In a private mount namespace: a second mount of a volume's root is a mount
// path, a bind mount of one of its folders is not, and tmpfs is a ram disk.
TEST(HostSystem, MountPathsAreWhereAVolumesRootIsMounted) {
  System& s = real_system();
  std::string volume;
  // Keeps the last volume that is fixed and has at least one mount path.
  for (const auto& v : s.volume_names().value)
    if (!s.volume_path_names(v).value.empty() && s.drive_type(v) == DriveType::fixed) volume = v;
  if (volume.empty()) GTEST_SKIP() << "no mounted fixed block device";
  const std::string first_path = s.volume_path_names(volume).value.front();

  ostest::TestSystem t;
  // The check runs in a separate process. Only exit code 0 passes, and the empty pattern accepts
  // any output on stderr.
  EXPECT_EXIT(check_mount_paths(volume, first_path, t.dir()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
