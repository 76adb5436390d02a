// The collector against the real Windows it runs on. A 32-bit program on 64-bit Windows (WoW64) sees
// another system than a 64-bit one: its own architecture is x86, and the registry has two views of the
// machine's software; the 32-bit build's run is where those cases tell the difference.
#include <windows.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "oslayer/system.hpp"
#include "sys_metrics/installed_apps.hpp"
#include "sys_metrics/probes.hpp"
#include "wow64_probe.hpp"

using namespace app_lib::sys_metrics;

namespace {

// The machine's architecture names the record's os_arch, not the process's.
TEST(Wow64, OsArchIsTheMachinesNotTheProcesss) {
  auto kind = ostest::process_kind();
  if (!kind) GTEST_SKIP() << "no IsWow64Process2 on this system";
  const char* expected = kind->native_architecture == PROCESSOR_ARCHITECTURE_AMD64   ? "x86_64"
                         : kind->native_architecture == PROCESSOR_ARCHITECTURE_INTEL ? "x86"
                                                                                     : nullptr;
  if (!expected) GTEST_SKIP() << "machine architecture " << kind->native_architecture;
  EXPECT_EQ(os_arch(oslayer::real_system()), expected) << (kind->wow64 ? "WoW64 process" : "native process");
}

// An application registered in either view of the machine's Uninstall key is found, by a 32-bit
// program too (whose plain view of HKEY_LOCAL_MACHINE\SOFTWARE is the 32-bit one).
TEST(Wow64, UninstallKeysOfBothMachineViewsAreFound) {
  const std::wstring root = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
  const std::wstring tag = L"pelmark-wow64-" + std::to_wstring(GetCurrentProcessId());
  struct View {
    REGSAM flag;
    std::wstring sub;
    std::string name;
  } views[] = {{KEY_WOW64_64KEY, tag + L"-64", "Wow64 Test Tool 64"},
               {KEY_WOW64_32KEY, tag + L"-32", "Wow64 Test Tool 32"}};
  for (const auto& v : views) {
    HKEY k = nullptr;
    LSTATUS s = RegCreateKeyExW(HKEY_LOCAL_MACHINE, (root + v.sub).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS | v.flag, nullptr, &k, nullptr);
    if (s == ERROR_ACCESS_DENIED) GTEST_SKIP() << "HKEY_LOCAL_MACHINE is not writable";
    ASSERT_EQ(s, ERROR_SUCCESS);
    std::wstring name(v.name.begin(), v.name.end());
    RegSetValueExW(k, L"DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                   DWORD((name.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
  }
  const auto apps = list_installed_apps(oslayer::real_system());
  for (const auto& v : views) {
    const bool found = std::any_of(apps.begin(), apps.end(), [&](const InstalledApp& a) { return a.name == v.name; });
    EXPECT_TRUE(found) << v.name;
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, (root + v.sub).c_str(), v.flag, 0);
  }
}

// The fixed volumes' capacity. Under Wine the volume walk finds no fixed volume: Wine answers
// DRIVE_UNKNOWN for a volume name (Windows answers DRIVE_FIXED), so the record says "0.00 GB" there.
TEST(RealWindows, HardDiskSizeCountsTheFixedVolumes) {
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
    GTEST_SKIP() << "Wine answers DRIVE_UNKNOWN for volume names: no volume is counted there";
  EXPECT_NE(hard_disk_size(oslayer::real_system()), "0.00 GB");
}

}  // namespace
