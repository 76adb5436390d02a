// The machine-description calls against the system the tests run on.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "oslayer/system.hpp"
#include "oslayer/text.hpp"

#ifdef _WIN32
#include <windows.h>
#include <wtsapi32.h>

#include "wow64_probe.hpp"
#endif

using namespace oslayer;

namespace {

#ifdef _WIN32
std::u16string lowercase(std::u16string s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return s;
}

std::string narrow_for_test(const wchar_t* s) {
  const std::wstring_view w(s);
  return utf16_to_utf8_lossy(std::u16string(w.begin(), w.end()));
}

bool on_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#endif

TEST(SystemProbes, HostNameIsNonEmptyText) {
  auto name = real_system().physical_dns_host_name();
  ASSERT_TRUE(name.ok()) << code(name.status);
  EXPECT_FALSE(name.value.empty());
  EXPECT_EQ(name.value.find('\0'), std::string::npos);
  EXPECT_EQ(name.value.find('.'), std::string::npos);  // the host label, no domain
  EXPECT_TRUE(is_valid_utf8(name.value));
}

// The machine's architecture, not the program's: 32-bit code on 64-bit Windows reports the 64-bit
// machine. The 32-bit build's run is where this tells the two apart: there the process's own view
// (GetSystemInfo) is x86.
TEST(SystemProbes, ArchitectureIsTheMachines) {
  const std::uint16_t arch = real_system().processor_architecture();
#ifdef _WIN32
  auto kind = ostest::process_kind();
  if (!kind) GTEST_SKIP() << "no IsWow64Process2 on this system";
  EXPECT_EQ(arch, kind->native_architecture);
  SYSTEM_INFO own{};
  GetSystemInfo(&own);
#if defined(__i386__)
  EXPECT_EQ(own.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_INTEL);
  if (kind->wow64) EXPECT_NE(arch, PROCESSOR_ARCHITECTURE_INTEL) << "the process's own architecture";
#else
  EXPECT_FALSE(kind->wow64);
#endif
#endif
#if defined(__x86_64__)
  EXPECT_EQ(arch, 9);  // PROCESSOR_ARCHITECTURE_AMD64
#elif defined(__i386__)
  EXPECT_TRUE(arch == 0 || arch == 9 || arch == 12) << arch;  // 32-bit Windows, x64 or arm64
#elif defined(__aarch64__)
  EXPECT_EQ(arch, 12);
#else
  (void)arch;
#endif
}

TEST(SystemProbes, ProcessorsAndMemoryAreSane) {
  System& s = real_system();
  EXPECT_GE(s.processor_count(), 1u);
  EXPECT_LE(s.processor_count(), 4096u);
  auto mem = s.total_physical_memory();
  ASSERT_TRUE(mem.ok());
  EXPECT_GT(mem.value, 64ull << 20);
  EXPECT_LT(mem.value, 1ull << 50);
}

TEST(SystemProbes, CpuBrandIsAtMost48BytesOfUtf8WithoutNul) {
  const std::string brand = real_system().cpuid_brand();
  EXPECT_LE(brand.size(), 48u);
  EXPECT_EQ(brand.find('\0'), std::string::npos);
  EXPECT_TRUE(is_valid_utf8(brand));
#if defined(__x86_64__) || defined(__i386__)
  EXPECT_FALSE(brand.empty()) << "every x86-64 processor has the brand leaves";
#endif
}

TEST(SystemProbes, AdaptersAreListedWithAddressLengths) {
  auto adapters = real_system().adapter_addresses();
  ASSERT_TRUE(adapters.ok()) << code(adapters.status);
  std::set<std::string> names;
  for (const auto& a : adapters.value) {
    EXPECT_LE(a.physical_address_length, 8u);
    for (std::size_t i = a.physical_address_length; i < 8; ++i) EXPECT_EQ(a.physical_address[i], 0);
    EXPECT_TRUE(names.insert(a.name).second) << "listed twice: " << a.name;
  }
}

TEST(SystemProbes, VolumesHaveMountPathsWithCapacity) {
  System& s = real_system();
  auto volumes = s.volume_names();
  ASSERT_TRUE(volumes.ok()) << code(volumes.status);
  ASSERT_FALSE(volumes.value.empty());
  std::uint64_t fixed_total = 0;
  for (const auto& v : volumes.value) {
    auto paths = s.volume_path_names(v);
    ASSERT_TRUE(paths.ok()) << v;
    if (paths.value.empty()) continue;
    // Wine answers DRIVE_UNKNOWN for volume names; its mount path then tells.
    DriveType type = s.drive_type(v);
    if (type == DriveType::unknown) type = s.drive_type(paths.value.front());
    if (paths.value.empty() || (type != DriveType::fixed && type != DriveType::removable)) continue;
    EXPECT_TRUE(s.volume_information(v).ok()) << v;
    for (const auto& p : paths.value) {
      auto space = s.disk_free_space(p);
      ASSERT_TRUE(space.ok()) << p;
      EXPECT_LE(space.value.total_free_bytes, space.value.total_bytes) << p;
      EXPECT_LE(space.value.free_bytes_available, space.value.total_free_bytes) << p;
      fixed_total += space.value.total_bytes;
    }
  }
  EXPECT_GT(fixed_total, 0u) << "no fixed or removable volume with a mount path";
}

TEST(SystemProbes, MissingPathsAreErrorsNotCapacities) {
#ifdef _WIN32
  const char* missing = "Q:\\pelmark\\no\\such\\folder\\";
#else
  const char* missing = "/pelmark/no/such/folder";
#endif
  EXPECT_FALSE(real_system().disk_free_space(missing).ok());
  EXPECT_EQ(real_system().drive_type(missing), DriveType::no_root_dir);
}

TEST(SystemProbes, PreciseTimeIsTheSystemClock) {
  using namespace std::chrono;
  const auto now_ms =
      static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  const std::uint64_t ms = filetime_to_unix_ms(real_system().precise_system_time());
  EXPECT_LT(ms > now_ms ? ms - now_ms : now_ms - ms, 5000u);
  EXPECT_EQ(filetime_to_unix_ms(116444736000000000ull), 0u);
  EXPECT_EQ(filetime_to_unix_ms(116444736000000000ull + 10000u * 1234u), 1234u);
  EXPECT_EQ(filetime_to_unix_ms(5), 0u);
}

// The folders are UTF-8 text naming folders that exist, also where a user's name is not ASCII. On
// Windows they are the folders the system's environment names for the session (compared as UTF-16,
// never through a code page).
TEST(SystemProbes, UserFoldersAreTheSessionsExistingFolders) {
  struct Folder {
    Result<std::string> text;
    const wchar_t* variable;
  };
  for (const Folder& f : {Folder{real_system().roaming_app_data_dir(), L"APPDATA"},
                          Folder{real_system().local_app_data_dir(), L"LOCALAPPDATA"}}) {
    ASSERT_TRUE(f.text.ok());
    EXPECT_TRUE(is_valid_utf8(f.text.value)) << f.text.value;
    const std::filesystem::path folder = path_from_utf8(f.text.value);
    EXPECT_TRUE(folder.is_absolute()) << f.text.value;
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_directory(folder, ec)) << f.text.value;
#ifdef _WIN32
    wchar_t env[32768];
    const DWORD n = GetEnvironmentVariableW(f.variable, env, 32768);
    ASSERT_TRUE(n > 0 && n < 32768) << "no %" << narrow_for_test(f.variable) << "%";
    EXPECT_EQ(lowercase(utf8_to_utf16(f.text.value)), lowercase(std::u16string(env, env + n)));
#else
    (void)f.variable;
#endif
  }
}

TEST(SystemProbes, PackageListIsEmptyOrAnUnavailableRuntime) {
  auto packages = real_system().find_packages();
#ifdef _WIN32
  // Windows proper lists packages; emulators lack the package manager's class.
  if (!packages.ok()) {
    EXPECT_EQ(packages.status, Status::class_not_registered) << std::hex << code(packages.status);
    return;
  }
  for (const auto& p : packages.value) EXPECT_TRUE(is_valid_utf8(p.name));
#else
  ASSERT_TRUE(packages.ok());
  EXPECT_TRUE(packages.value.empty());
#endif
}

TEST(SystemProbes, RemoteSessionMetricIsReadable) {
  const int metric = real_system().remote_session_metric();
#ifdef _WIN32
  // The session's protocol, asked of the terminal services: 0 is the console, anything else a remote
  // client (2 a remote desktop).
  LPWSTR data = nullptr;
  DWORD bytes = 0;
  if (WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSClientProtocolType, &data,
                                  &bytes) &&
      data != nullptr && bytes >= sizeof(USHORT)) {
    const USHORT protocol = *reinterpret_cast<const USHORT*>(data);
    WTSFreeMemory(data);
    EXPECT_EQ(metric != 0, protocol != 0) << "protocol " << protocol << ", metric " << metric;
  } else {
    if (data != nullptr) WTSFreeMemory(data);
    // Only an emulator cannot say; it has no remote sessions either.
    ASSERT_TRUE(on_wine()) << "the session's protocol cannot be read: " << GetLastError();
    EXPECT_EQ(metric, 0);
  }
#else
  const bool ssh = std::getenv("SSH_CONNECTION") || std::getenv("SSH_CLIENT") || std::getenv("XRDP_SESSION");
  EXPECT_EQ(metric != 0, ssh);
#endif
}

}  // namespace
