// The Windows build's System: the Win32 calls themselves.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <memory>
#include <vector>

#include "common/cpuid.hpp"
#include "oslayer/system.hpp"
#include "win_parts.hpp"
#include "win_text.hpp"

namespace oslayer {
namespace {

using win::narrow;
using win::wide;

// Both helpers turn a Win32 error code into a Status. as_status first reinterprets the signed
// LSTATUS of the registry calls as unsigned.
Status last_error() { return static_cast<Status>(GetLastError()); }
Status as_status(LSTATUS s) { return static_cast<Status>(static_cast<std::uint32_t>(s)); }

// The two predefined roots map to the Win32 constants. Any other RegKey holds a handle value
// stored by from_hkey.
HKEY to_hkey(RegKey k) {
  if (k == hkey_current_user) return HKEY_CURRENT_USER;
  if (k == hkey_local_machine) return HKEY_LOCAL_MACHINE;
  return reinterpret_cast<HKEY>(k.handle);
}

RegKey from_hkey(HKEY k) { return RegKey{reinterpret_cast<std::uintptr_t>(k)}; }

std::vector<std::string> split_multi(const wchar_t* p) {
  std::vector<std::string> out;
  while (*p != L'\0') {
    std::wstring_view s(p);
    out.push_back(narrow(s));
    p += s.size() + 1;
  }
  return out;
}

Result<std::string> known_folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &path);
  // The guard frees whatever SHGetKnownFolderPath allocated, on failure as well; every failure is
  // reported as path_not_found.
  std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> guard(path, CoTaskMemFree);
  if (FAILED(hr) || path == nullptr) return Status::path_not_found;
  return narrow(path);
}

class WinSystem final : public System {
 public:
  Status reg_create_key(RegKey parent, std::string_view sub_key, RegAccess access, RegKey& out) override {
    HKEY k = nullptr;
    // Opens the key if it exists, otherwise creates it; out is written only on success.
    LSTATUS s = RegCreateKeyExW(to_hkey(parent), wide(sub_key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                static_cast<REGSAM>(access), nullptr, &k, nullptr);
    if (s == ERROR_SUCCESS) out = from_hkey(k);
    return as_status(s);
  }

  Status reg_open_key(RegKey parent, std::string_view sub_key, RegAccess access, RegKey& out, RegView view) override {
    HKEY k = nullptr;
    // The view bits are ORed into the access mask, which selects the registry view.
    LSTATUS s = RegOpenKeyExW(to_hkey(parent), wide(sub_key).c_str(), 0,
                              static_cast<REGSAM>(access) | static_cast<REGSAM>(view), &k);
    if (s == ERROR_SUCCESS) out = from_hkey(k);
    return as_status(s);
  }

  RegQuery reg_query_value(RegKey key, std::string_view value_name, std::span<std::uint8_t> buffer) override {
    DWORD type = REG_NONE;
    // size is in bytes. On ERROR_MORE_DATA it holds the size needed and is kept in q.size, so the
    // caller can retry with a larger buffer; every other error reports size 0.
    DWORD size = static_cast<DWORD>(buffer.size());
    LSTATUS s = RegQueryValueExW(to_hkey(key), wide(value_name).c_str(), nullptr, &type, buffer.data(), &size);
    RegQuery q{as_status(s), static_cast<RegValueType>(type), size};
    if (s != ERROR_SUCCESS && s != ERROR_MORE_DATA) q.size = 0;
    return q;
  }

  Status reg_set_value(RegKey key, std::string_view value_name, RegValueType type,
                       std::span<const std::uint8_t> data) override {
    return as_status(RegSetValueExW(to_hkey(key), wide(value_name).c_str(), 0, static_cast<DWORD>(type), data.data(),
                                    static_cast<DWORD>(data.size())));
  }

  Status reg_enum_key(RegKey key, std::uint32_t index, std::string& name, std::uint32_t max_name_units) override {
    // The buffer has at least one unit, so data() is valid even for 0. len is a capacity in
    // wchar_t on input and the name length without its NUL on output; a name that is too long
    // gives ERROR_MORE_DATA.
    std::vector<wchar_t> buf(max_name_units == 0 ? 1 : max_name_units);
    DWORD len = max_name_units;
    LSTATUS s = RegEnumKeyExW(to_hkey(key), index, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
    if (s != ERROR_SUCCESS) return as_status(s);
    // A name that fails the strict conversion gives invalid_data and leaves name unchanged.
    auto text = utf16_to_utf8_strict(std::u16string_view(reinterpret_cast<const char16_t*>(buf.data()), len));
    if (!text) return Status::invalid_data;
    name = std::move(*text);
    return Status::ok;
  }

  Status reg_close_key(RegKey key) override {
    // The predefined roots are never closed.
    if (key == hkey_current_user || key == hkey_local_machine) return Status::ok;
    return as_status(RegCloseKey(to_hkey(key)));
  }

  Result<std::string> physical_dns_host_name() override {
    DWORD size = 0;
    // With no buffer this call only reports the size it needs; one unit is added to the buffer
    // below as margin.
    GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
    std::vector<wchar_t> buf(size + 1);
    size = static_cast<DWORD>(buf.size());
    if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &size)) return last_error();
    std::wstring_view w(buf.data(), size);
    // The name is cut at its first NUL in case size counts past it.
    w = w.substr(0, w.find(L'\0'));
    auto text = utf16_to_utf8_strict(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
    if (!text) return Status::invalid_data;
    return *text;
  }

  std::uint16_t processor_architecture() override {
    SYSTEM_INFO si{};
    // GetNativeSystemInfo reports the machine's architecture even to a 32-bit process running
    // under WOW64.
    GetNativeSystemInfo(&si);
    return si.wProcessorArchitecture;
  }

  std::uint32_t processor_count() override {
    SYSTEM_INFO si{};
    GetSystemInfo(&si);
    // Never less than 1.
    return si.dwNumberOfProcessors == 0 ? 1 : si.dwNumberOfProcessors;
  }

  std::string cpuid_brand() override { return detail::cpuid_brand_text(); }

  Result<std::uint64_t> total_physical_memory() override {
    MEMORYSTATUSEX m{};
    m.dwLength = sizeof m;
    if (!GlobalMemoryStatusEx(&m)) return last_error();
    return static_cast<std::uint64_t>(m.ullTotalPhys);
  }

  int remote_session_metric() override { return GetSystemMetrics(SM_REMOTESESSION); }

  Result<std::vector<NetworkAdapter>> adapter_addresses() override {
    ULONG size = 0;
    // Called with no buffer, this only learns the size; ERROR_BUFFER_OVERFLOW is the expected
    // result.
    ULONG rc = GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size);
    // A size of 0 together with one of these codes means no adapters, so the result is an empty
    // list rather than an error.
    if (size == 0) {
      if (rc == ERROR_SUCCESS || rc == ERROR_NO_DATA || rc == ERROR_BUFFER_OVERFLOW)
        return std::vector<NetworkAdapter>{};
      return static_cast<Status>(rc);
    }
    std::vector<std::uint8_t> buf(size);
    auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
    rc = GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, list, &size);
    if (rc != ERROR_SUCCESS) return static_cast<Status>(rc);
    std::vector<NetworkAdapter> out;
    for (auto* a = list; a != nullptr; a = a->Next) {
      NetworkAdapter ad;
      ad.name = a->FriendlyName != nullptr ? narrow(a->FriendlyName) : std::string(a->AdapterName);
      // At most 8 bytes of the hardware address are copied.
      ad.physical_address_length = std::min<std::uint32_t>(a->PhysicalAddressLength, 8);
      for (std::uint32_t i = 0; i < ad.physical_address_length; ++i) ad.physical_address[i] = a->PhysicalAddress[i];
      out.push_back(std::move(ad));
    }
    return out;
  }

  Result<std::vector<std::string>> volume_names() override {
    wchar_t name[261];
    // The buffer is 261 wide characters, MAX_PATH plus one.
    HANDLE h = FindFirstVolumeW(name, 261);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    std::vector<std::string> out;
    do {
      out.push_back(narrow(name));
    } while (FindNextVolumeW(h, name, 261));
    // The loop stops at the first failure of FindNextVolumeW, and that failure is not reported.
    FindVolumeClose(h);
    return out;
  }

  Result<std::vector<std::string>> volume_path_names(std::string_view volume_name) override {
    const std::wstring vol = wide(volume_name);
    std::vector<wchar_t> buf(MAX_PATH + 1);
    for (;;) {
      DWORD needed = 0;
      if (GetVolumePathNamesForVolumeNameW(vol.c_str(), buf.data(), static_cast<DWORD>(buf.size()), &needed))
        return split_multi(buf.data());
      if (GetLastError() != ERROR_MORE_DATA) return last_error();
      // Grows to the size reported or to twice the current size, whichever is larger. Example: 261
      // units and needed 300 gives 522.
      buf.assign(std::max<std::size_t>(needed, buf.size() * 2), L'\0');
    }
  }

  DriveType drive_type(std::string_view root) override {
    // The Win32 drive-type number is cast straight to DriveType.
    return static_cast<DriveType>(GetDriveTypeW(wide(root).c_str()));
  }

  Result<VolumeInformation> volume_information(std::string_view root) override {
    wchar_t label[MAX_PATH + 1] = {}, fs[MAX_PATH + 1] = {};
    DWORD serial = 0, max_component = 0, flags = 0;
    if (!GetVolumeInformationW(wide(root).c_str(), label, MAX_PATH + 1, &serial, &max_component, &flags, fs,
                               MAX_PATH + 1))
      return last_error();
    // max_component and flags are read but not returned.
    return VolumeInformation{narrow(label), narrow(fs), serial};
  }

  Result<DiskSpace> disk_free_space(std::string_view path) override {
    ULARGE_INTEGER avail{}, total{}, free{};
    if (!GetDiskFreeSpaceExW(wide(path).c_str(), &avail, &total, &free)) return last_error();
    // avail is what the calling user may use (quotas count); free is the whole volume's free
    // space.
    return DiskSpace{avail.QuadPart, total.QuadPart, free.QuadPart};
  }

  std::uint64_t precise_system_time() override {
    FILETIME ft{};
    GetSystemTimePreciseAsFileTime(&ft);
    // The two halves form one FILETIME count of 100-nanosecond intervals.
    return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  }

  Result<ProcessOutput> run_process(std::string_view program, const std::vector<std::string>& args,
                                    std::uint32_t creation_flags, std::uint32_t time_limit_ms) override {
    return win::run_and_capture(program, args, creation_flags, time_limit_ms);
  }

  Result<std::string> wmic_program() override {
    // With no buffer this returns the length needed, NUL included.
    UINT size = GetSystemDirectoryW(nullptr, 0);
    if (size == 0) return last_error();
    std::vector<wchar_t> buf(size);
    UINT len = GetSystemDirectoryW(buf.data(), size);
    // A length of size or more means the folder did not fit in the buffer.
    if (len == 0 || len >= size) return Status::path_not_found;
    std::wstring folder(buf.data(), len);
    if (folder.back() != L'\\') folder.push_back(L'\\');
    // Tried in this order; the first path that exists and is not a directory wins.
    for (const wchar_t* name : {L"wbem\\WMIC.exe", L"wmic.exe"}) {
      const std::wstring path = folder + name;
      DWORD attrs = GetFileAttributesW(path.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return narrow(path);
    }
    return Status::file_not_found;
  }

  Result<std::vector<Package>> find_packages() override { return win::find_packages(); }

  Result<std::string> roaming_app_data_dir() override { return known_folder(FOLDERID_RoamingAppData); }
  Result<std::string> local_app_data_dir() override { return known_folder(FOLDERID_LocalAppData); }
};

}  // namespace

System& real_system() {
  // One WinSystem for the whole process, built on the first call; initialisation of a local static
  // is thread-safe in C++11.
  static WinSystem system;
  return system;
}

}  // namespace oslayer
