// The Linux build's System: the registry from hive files, the machine
// description from the running system.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "common/cpuid.hpp"
#include "host_process.hpp"
#include "host_registry.hpp"
#include "mounts.hpp"
#include "oslayer/host_system.hpp"
#include "oslayer/system.hpp"

namespace oslayer {
namespace {

using host::xdg_dir;

// Matches by prefix against the table in order, so the first entry that begins `machine` wins:
// "armv7l" hits "arm" and gives 5, and "ppc64le" hits "ppc" and gives 3. "arm64" gives 12 only
// because its entry comes before "arm". A name matching no prefix, such as "riscv64", yields
// 0xFFFF, the same value returned when uname fails.
std::uint16_t architecture_code(std::string_view machine) {
  struct Entry {
    std::string_view prefix;
    std::uint16_t code;
  };
  // uname machine names to wProcessorArchitecture codes.
  static constexpr Entry table[] = {
      {"x86_64", 9}, {"amd64", 9}, {"i386", 0}, {"i486", 0},  {"i586", 0}, {"i686", 0},    {"aarch64", 12},
      {"arm64", 12}, {"arm", 5},   {"ia64", 6}, {"alpha", 2}, {"ppc", 3},  {"powerpc", 3}, {"mips", 1},
  };
  for (const auto& e : table)
    if (machine.substr(0, e.prefix.size()) == e.prefix) return e.code;
  return 0xFFFF;
}

// Each registry call is passed unchanged to the HostRegistry member. The rest of the machine
// description is read from the running system on every call, with nothing cached.
class HostSystem final : public System {
 public:
  HostSystem(std::optional<std::string> hkcu_file, std::optional<std::string> hklm_file)
      : registry_(std::move(hkcu_file), std::move(hklm_file)) {}

  Status reg_create_key(RegKey parent, std::string_view sub_key, RegAccess access, RegKey& out) override {
    return registry_.create_key(parent, sub_key, access, out);
  }
  // One view only (see System::reg_open_key): `view` changes nothing.
  Status reg_open_key(RegKey parent, std::string_view sub_key, RegAccess access, RegKey& out,
                      RegView /*view*/) override {
    return registry_.open_key(parent, sub_key, access, out);
  }
  RegQuery reg_query_value(RegKey key, std::string_view value_name, std::span<std::uint8_t> buffer) override {
    return registry_.query_value(key, value_name, buffer);
  }
  Status reg_set_value(RegKey key, std::string_view value_name, RegValueType type,
                       std::span<const std::uint8_t> data) override {
    return registry_.set_value(key, value_name, type, data);
  }
  Status reg_enum_key(RegKey key, std::uint32_t index, std::string& name, std::uint32_t max_name_units) override {
    return registry_.enum_key(key, index, name, max_name_units);
  }
  Status reg_close_key(RegKey key) override { return registry_.close_key(key); }

  // The physical DNS host name is the first label of the node name.
  Result<std::string> physical_dns_host_name() override {
    utsname u{};
    if (::uname(&u) != 0) return Status::gen_failure;
    std::string name(u.nodename);
    // A node name "build7.lab.local" becomes "build7"; a name without a dot is kept whole.
    if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
    return name;
  }

  std::uint16_t processor_architecture() override {
    utsname u{};
    if (::uname(&u) != 0) return 0xFFFF;
    return architecture_code(u.machine);
  }

  // The processors this process may run on (its affinity mask), as nproc counts.
  std::uint32_t processor_count() override {
    // sched_getaffinity fails with EINVAL when the mask is smaller than the kernel's, so the mask
    // starts at 1024 processors and doubles up to 1<<20. Any other error, or a failed allocation,
    // falls back to the count of online processors.
    for (int n = 1024; n <= 1 << 20; n *= 2) {
      cpu_set_t* set = CPU_ALLOC(n);
      if (set == nullptr) break;
      const std::size_t size = CPU_ALLOC_SIZE(n);
      int rc = ::sched_getaffinity(0, size, set);
      int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
      CPU_FREE(set);
      if (rc == 0 && count > 0) return static_cast<std::uint32_t>(count);
      if (rc != 0 && errno != EINVAL) break;
    }
    // Reached only when no affinity count was obtained; a count that sysconf cannot give becomes
    // 1, so the result is never 0.
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::uint32_t>(n) : 1;
  }

  std::string cpuid_brand() override { return detail::cpuid_brand_text(); }

  Result<std::uint64_t> total_physical_memory() override {
    struct sysinfo si {};
    if (::sysinfo(&si) != 0) return Status::gen_failure;
    // totalram counts units of mem_unit bytes; widening to 64 bits before multiplying keeps the
    // product from wrapping where unsigned long is 32 bits.
    return static_cast<std::uint64_t>(si.totalram) * si.mem_unit;
  }

  // A login over SSH (or an xrdp session) is this system's remote session.
  int remote_session_metric() override {
    // Only a variable that is set and non-empty counts; the result is 1 for a remote session and 0
    // otherwise.
    for (const char* var : {"SSH_CONNECTION", "SSH_CLIENT", "XRDP_SESSION"})
      if (const char* v = std::getenv(var); v != nullptr && *v != '\0') return 1;
    return 0;
  }

  Result<std::vector<NetworkAdapter>> adapter_addresses() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return Status::gen_failure;
    // The guard frees the list on every return, including a throw from push_back.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);
    std::vector<NetworkAdapter> out;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      // Only AF_PACKET entries carry a link-layer address, and getifaddrs gives one per interface,
      // so each interface appears once; entries without an address are skipped.
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      NetworkAdapter ad;
      ad.name = a->ifa_name;
      // At most 8 bytes of the hardware address are copied, and the length records how many.
      ad.physical_address_length = std::min<std::uint32_t>(ll->sll_halen, 8);
      std::memcpy(ad.physical_address.data(), ll->sll_addr, ad.physical_address_length);
      out.push_back(std::move(ad));
    }
    return out;
  }

  Result<std::vector<std::string>> volume_names() override { return host::block_volumes(); }

  Result<std::vector<std::string>> volume_path_names(std::string_view volume_name) override {
    return host::volume_mount_paths(volume_name);
  }

  DriveType drive_type(std::string_view root) override { return host::drive_type_of(root); }

  Result<VolumeInformation> volume_information(std::string_view root) override {
    return host::volume_information_of(root);
  }

  Result<DiskSpace> disk_free_space(std::string_view path) override {
    struct statvfs vfs {};
    // A missing path maps to path_not_found; every other failure is gen_failure.
    if (::statvfs(std::string(path).c_str(), &vfs) != 0)
      return errno == ENOENT ? Status::path_not_found : Status::gen_failure;
    // The block counts are in f_frsize units, and f_bsize is used only when f_frsize is 0. With a
    // 4096-byte unit and f_bavail 1000, the first field is 4096000. The fields are space available
    // to an unprivileged user, total size, and free space including reserved blocks.
    const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    return DiskSpace{vfs.f_bavail * unit, vfs.f_blocks * unit, vfs.f_bfree * unit};
  }

  std::uint64_t precise_system_time() override {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // The result counts 100-nanosecond units: seconds times 10000000 plus nanoseconds divided by
    // 100, added to a fixed offset. At tv_sec 2 and tv_nsec 350, this adds 20000003 to the offset,
    // and the last 50 nanoseconds are dropped.
    return 116444736000000000ull + static_cast<std::uint64_t>(ts.tv_sec) * 10000000ull +
           static_cast<std::uint64_t>(ts.tv_nsec) / 100u;
  }

  Result<ProcessOutput> run_process(std::string_view program, const std::vector<std::string>& args,
                                    std::uint32_t /*creation_flags*/, std::uint32_t time_limit_ms) override {
    // creation_flags has no effect here; the program, its arguments and the time limit go to
    // spawn_and_capture.
    return host::spawn_and_capture(program, args, time_limit_ms);
  }

  // The stand-in for the system's wmic is whatever "wmic" PATH finds.
  Result<std::string> wmic_program() override { return std::string("wmic"); }

  // The list is always empty and the call never fails.
  Result<std::vector<Package>> find_packages() override { return std::vector<Package>{}; }

  Result<std::string> roaming_app_data_dir() override {
    // The folder comes from xdg_dir with XDG_CONFIG_HOME and ".config"; when xdg_dir yields
    // nothing, the call fails with path_not_found, as local_app_data_dir does with its own
    // variable.
    if (auto d = xdg_dir("XDG_CONFIG_HOME", ".config")) return *d;
    return Status::path_not_found;
  }

  Result<std::string> local_app_data_dir() override {
    if (auto d = xdg_dir("XDG_DATA_HOME", ".local/share")) return *d;
    return Status::path_not_found;
  }

 private:
  host::HostRegistry registry_;
};

}  // namespace

// Builds a separate system with its own registry over the given hive files, apart from the one
// real_system returns; a hive given as nullopt has no file.
std::unique_ptr<System> make_host_system(std::optional<std::string> hkcu_file, std::optional<std::string> hklm_file) {
  return std::make_unique<HostSystem>(std::move(hkcu_file), std::move(hklm_file));
}

System& real_system() {
  // Built once, on the first call, from the current user and local machine hive paths. C++ runs
  // that construction only once even when threads race, and every later call returns the same
  // object.
  static HostSystem system(host::current_user_hive_path(), host::local_machine_hive_path());
  return system;
}

}  // namespace oslayer
