// The operating-system interface the program is written against.
//
// Everything the program asks of the operating system goes through
// oslayer::System: the registry, the system calls that describe the machine,
// child processes, the Windows Runtime package list and the per-user folders.
// The calls are shaped like the Win32 functions they stand for, with typed
// arguments and results. real_system() returns the implementation of the
// build (Win32 on Windows, the host layer on Linux); tests derive their own
// fakes from System.
//
// Conventions for every call:
// - Text is UTF-8 in std::string, both ways. Registry value data is the raw
//   bytes Windows stores (UTF-16LE for the string types), see RegValueType.
// - Failures are reported as a Status (Win32 error codes, see status.hpp);
//   no call throws, except std::bad_alloc.
// - Every implementation is safe to call from several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oslayer/status.hpp"

namespace oslayer {

// ---------------------------------------------------------------- registry --

// An open registry key (the HKEY of Win32). The two predefined roots need no
// opening and must not be closed; every key obtained from reg_create_key or
// reg_open_key must be closed with reg_close_key (RegKeyGuard does that).
struct RegKey {
  std::uintptr_t handle = 0;
  friend bool operator==(RegKey, RegKey) = default;
};
inline constexpr RegKey hkey_current_user{0x80000001u};   // HKEY_CURRENT_USER
inline constexpr RegKey hkey_local_machine{0x80000002u};  // HKEY_LOCAL_MACHINE

// Access rights (REGSAM), as on Windows.
enum class RegAccess : std::uint32_t {
  read = 0x20019,        // KEY_READ
  write = 0x20006,       // KEY_WRITE
  all_access = 0xF003F,  // KEY_ALL_ACCESS
};

// Which view of the registry a key is opened in on 64-bit Windows, the
// registry-view flag added to the access rights. `native` adds none: the
// calling process's own view (a 32-bit process sees the 32-bit one).
enum class RegView : std::uint32_t {
  native = 0,
  wow64_64 = 0x0100,  // KEY_WOW64_64KEY
  wow64_32 = 0x0200,  // KEY_WOW64_32KEY
};

// Value types, with their Windows numbers. Data layout as on Windows:
// sz / expand_sz: UTF-16LE text with a terminating NUL, the size counting it;
// multi_sz: NUL-terminated UTF-16LE strings followed by one more NUL;
// dword: 4 bytes little-endian; qword: 8 bytes little-endian; binary: bytes.
enum class RegValueType : std::uint32_t {
  none = 0,       // REG_NONE
  sz = 1,         // REG_SZ
  expand_sz = 2,  // REG_EXPAND_SZ
  binary = 3,     // REG_BINARY
  dword = 4,      // REG_DWORD
  multi_sz = 7,   // REG_MULTI_SZ
  qword = 11,     // REG_QWORD
};

// Outcome of reg_query_value, as RegQueryValueExW fills it in.
struct RegQuery {
  Status status = Status::ok;
  RegValueType type = RegValueType::none;  // set on ok and on more_data
  std::uint32_t size = 0;                  // bytes written (ok) or needed (more_data)
};

// ------------------------------------------------------------ system calls --

// GetDriveTypeW results.
enum class DriveType : std::uint32_t {
  unknown = 0,      // DRIVE_UNKNOWN
  no_root_dir = 1,  // DRIVE_NO_ROOT_DIR
  removable = 2,    // DRIVE_REMOVABLE
  fixed = 3,        // DRIVE_FIXED
  remote = 4,       // DRIVE_REMOTE
  cdrom = 5,        // DRIVE_CDROM
  ramdisk = 6,      // DRIVE_RAMDISK
};

// One entry of GetAdaptersAddresses, in the order the system returns them.
struct NetworkAdapter {
  std::string name;                                // adapter (interface) name
  std::array<std::uint8_t, 8> physical_address{};  // PhysicalAddress, zero-filled past the length
  std::uint32_t physical_address_length = 0;       // PhysicalAddressLength (0 to 8)
};

// What GetVolumeInformationW reports for a volume.
struct VolumeInformation {
  std::string label;        // volume label, may be empty
  std::string file_system;  // "NTFS", "ext4", ...
  std::uint32_t serial_number = 0;
};

// What GetDiskFreeSpaceExW reports for a path, in bytes.
struct DiskSpace {
  std::uint64_t free_bytes_available = 0;  // free to the caller
  std::uint64_t total_bytes = 0;           // total capacity
  std::uint64_t total_free_bytes = 0;      // free on the volume
};

// -------------------------------------------------------- child processes --

// Process-creation flags that matter here (CreateProcessW dwCreationFlags).
inline constexpr std::uint32_t create_no_window = 0x08000000u;  // CREATE_NO_WINDOW

// A time limit of run_process, in milliseconds; this one means none (INFINITE).
inline constexpr std::uint32_t no_time_limit = 0xFFFFFFFFu;

// A finished child process.
struct ProcessOutput {
  std::string standard_output;  // raw bytes, exactly as the child wrote them
  std::string standard_error;   // raw bytes
  std::uint32_t exit_code = 0;  // exit code; on Linux 128 + signal for a killed child
};

// ----------------------------------------------------------- package list --

// PackageVersion of a Windows Runtime package identity.
struct PackageVersion {
  std::uint16_t major = 0, minor = 0, build = 0, revision = 0;
};

// One package of PackageManager.FindPackages(), from its Id.
struct Package {
  std::string name;                       // Id.Name (may be empty)
  std::string publisher;                  // Id.Publisher; empty when it cannot be read
  std::optional<PackageVersion> version;  // Id.Version; nothing when it cannot be read
};

// ------------------------------------------------------------------ System --

class System {
 public:
  virtual ~System() = default;

  // --- registry ---

  // RegCreateKeyExW(parent, sub_key, no class, REG_OPTION_NON_VOLATILE,
  // access, no security attributes): opens `sub_key` below `parent`, creating
  // every missing key on the way. `sub_key` uses "\" as separator; key names
  // compare case-insensitively as on Windows. On ok `out` is the open key.
  // Errors: access_denied (read-only hive, or `parent` opened without write
  // access), invalid_handle, cant_write (the change could not be stored).
  virtual Status reg_create_key(RegKey parent, std::string_view sub_key, RegAccess access, RegKey& out) = 0;

  // RegOpenKeyExW(parent, sub_key, 0, access | view): opens an existing key;
  // an empty `sub_key` opens a new handle to `parent` itself. The Linux build
  // has one view only: its HKEY_LOCAL_MACHINE hive holds what a 64-bit
  // process sees, "SOFTWARE\Wow6432Node" standing for the 32-bit view, so it
  // accepts every `view` and ignores it. Errors: file_not_found (no such
  // key), invalid_handle, access_denied.
  virtual Status reg_open_key(RegKey parent, std::string_view sub_key, RegAccess access, RegKey& out,
                              RegView view = RegView::native) = 0;

  // RegQueryValueExW(key, value_name, ...): copies the value's raw data into
  // `buffer`. An empty `value_name` is the key's default value.
  // - ok: `size` bytes were written, `type` is the value's type. When
  //   buffer.data() is null, nothing is copied and `size` is the data size.
  // - more_data: the buffer is too small; `type` and `size` (bytes needed) are set.
  // - file_not_found: no such value. invalid_handle: bad key.
  virtual RegQuery reg_query_value(RegKey key, std::string_view value_name, std::span<std::uint8_t> buffer) = 0;

  // RegSetValueExW(key, value_name, 0, type, data, size): stores the bytes
  // unchanged (the caller supplies the NUL terminators of string types; see
  // reg_sz_data in registry.hpp). Errors: access_denied, invalid_handle,
  // cant_write.
  virtual Status reg_set_value(RegKey key, std::string_view value_name, RegValueType type,
                               std::span<const std::uint8_t> data) = 0;

  // RegEnumKeyExW(key, index, ...) with a name buffer of `max_name_units`
  // UTF-16 units (the terminating NUL included): the name of the index-th
  // sub-key in `name`. Errors: no_more_items past the last sub-key,
  // more_data when the name does not fit, invalid_data when the name is not
  // valid UTF-16, invalid_handle.
  virtual Status reg_enum_key(RegKey key, std::uint32_t index, std::string& name,
                              std::uint32_t max_name_units = 2048) = 0;

  // RegCloseKey. Closing a predefined root is a no-op returning ok; closing an
  // unknown or already closed key gives invalid_handle.
  virtual Status reg_close_key(RegKey key) = 0;

  // --- machine description ---

  // GetComputerNameExW(ComputerNamePhysicalDnsHostname): the host name of
  // this computer (the size query and the second call are done inside).
  // Errors: the call's error; invalid_data when the name is not valid UTF-16.
  virtual Result<std::string> physical_dns_host_name() = 0;

  // GetNativeSystemInfo().wProcessorArchitecture: the machine's own
  // architecture, also for a 32-bit process on 64-bit Windows (0 = x86,
  // 5 = arm, 6 = ia64, 9 = x86-64, 12 = arm64, 0xFFFF = unknown).
  virtual std::uint16_t processor_architecture() = 0;

  // GetSystemInfo().dwNumberOfProcessors: logical processors available to
  // this process. Never 0.
  virtual std::uint32_t processor_count() = 0;

  // The processor brand text: the 48 bytes that CPUID returns for the
  // extended leaves 0x80000002..0x80000004, cut at the first NUL byte, not
  // trimmed. Empty when the processor has no leaf 0x80000004 (or no CPUID at
  // all) or when the bytes are not valid UTF-8.
  virtual std::string cpuid_brand() = 0;

  // GlobalMemoryStatusEx().ullTotalPhys: total physical memory in bytes.
  virtual Result<std::uint64_t> total_physical_memory() = 0;

  // GetSystemMetrics(SM_REMOTESESSION): non-zero when the process runs in a
  // remote session.
  virtual int remote_session_metric() = 0;

  // GetAdaptersAddresses(AF_UNSPEC, flags 0): every adapter, whatever its
  // state or type, in the system's order. An empty list (ok) means the size
  // query reported no adapter; any failure of the calls is an error status.
  virtual Result<std::vector<NetworkAdapter>> adapter_addresses() = 0;

  // FindFirstVolumeW / FindNextVolumeW / FindVolumeClose: the names of all
  // volumes ("\\?\Volume{...}\" on Windows, the block device node such as
  // "/dev/sda1" on Linux), in enumeration order. The walk stops at the first
  // failing FindNextVolumeW; a failing FindFirstVolumeW is its error status.
  virtual Result<std::vector<std::string>> volume_names() = 0;

  // GetVolumePathNamesForVolumeNameW (retried with a larger buffer while it
  // reports ERROR_MORE_DATA): the mount paths of a volume ("C:\", a folder
  // mount; on Linux the mount points where the volume's root is mounted).
  // An unmounted volume gives an empty list.
  virtual Result<std::vector<std::string>> volume_path_names(std::string_view volume_name) = 0;

  // GetDriveTypeW of a volume name or mount path.
  virtual DriveType drive_type(std::string_view root) = 0;

  // GetVolumeInformationW of a volume name or mount path.
  virtual Result<VolumeInformation> volume_information(std::string_view root) = 0;

  // GetDiskFreeSpaceExW of a mount path.
  virtual Result<DiskSpace> disk_free_space(std::string_view path) = 0;

  // GetSystemTimePreciseAsFileTime: the current UTC time in 100-nanosecond
  // intervals since 1601-01-01 (FILETIME). See filetime_to_unix_ms.
  virtual std::uint64_t precise_system_time() = 0;

  // --- child process ---

  // Starts `program` with `args`, standard input empty (at end of file at
  // once), standard output and standard error captured, and waits for it to
  // end. A `program` with a folder in it is started from there (on Windows
  // nothing is searched then); a bare name is looked up on PATH on Linux and
  // by CreateProcessW's search on Windows (the starting program's folder,
  // the current folder, the system folders, PATH; ".exe" implied), so
  // programs of the system belong named by their full path (wmic_program).
  // `creation_flags` are CreateProcessW flags (create_no_window); the Linux
  // build ignores them. When the child has not ended and closed its output
  // within `time_limit_ms`, it is ended (TerminateProcess; SIGKILL on Linux)
  // and the result is timeout. Errors: file_not_found when the program is not
  // found, access_denied when it cannot be executed, timeout, another status
  // when the start fails otherwise. The exit code does not make a failure.
  virtual Result<ProcessOutput> run_process(std::string_view program, const std::vector<std::string>& args,
                                            std::uint32_t creation_flags = 0,
                                            std::uint32_t time_limit_ms = no_time_limit) = 0;

  // Where the wmic program is started from. Windows: the system folder
  // (GetSystemDirectoryW) joined with "wbem\WMIC.exe", its place on every
  // Windows; where only "<system folder>\wmic.exe" exists (Wine), that one.
  // Never a bare name, so no program planted in the current folder can stand
  // in for it. Error file_not_found when there is none (wmic is an optional
  // feature of newer Windows). Linux: the bare name "wmic", looked up on PATH
  // by run_process (the host's stand-in for it).
  virtual Result<std::string> wmic_program() = 0;

  // --- Windows Runtime package list ---

  // PackageManager.FindPackagesForUser("") (an empty security identifier
  // is the current user; FindPackages() without one needs administrator
  // rights): the current user's packages in enumeration order. A package whose Id or Id.Name cannot be read is left
  // out; an error while advancing ends the list. Errors (the HRESULT as a
  // Status): the package manager cannot be obtained (class_not_registered
  // under emulators), or FindPackages / its enumeration cannot start. The
  // Linux build has no packages: always an empty list.
  virtual Result<std::vector<Package>> find_packages() = 0;

  // --- per-user folders ---

  // Absolute path of the user's roaming application-data folder: the known
  // folder RoamingAppData on Windows; on Linux $XDG_CONFIG_HOME when it is an
  // absolute path, else $HOME/.config. Error path_not_found when it cannot be
  // determined (Linux: neither variable usable).
  virtual Result<std::string> roaming_app_data_dir() = 0;

  // Absolute path of the user's local application-data folder: the known
  // folder LocalAppData on Windows; on Linux $XDG_DATA_HOME when it is an
  // absolute path, else $HOME/.local/share. Error path_not_found as above.
  virtual Result<std::string> local_app_data_dir() = 0;
};

// The implementation of this build, created on first use and kept for the
// life of the process.
System& real_system();

// Converts a FILETIME count (100 ns since 1601) to milliseconds since the
// Unix epoch; times before 1970 give 0.
constexpr std::uint64_t filetime_to_unix_ms(std::uint64_t filetime) noexcept {
  constexpr std::uint64_t epoch_offset = 116444736000000000ull;  // 1601 -> 1970 in 100 ns
  return filetime < epoch_offset ? 0 : (filetime - epoch_offset) / 10000u;
}

}  // namespace oslayer
