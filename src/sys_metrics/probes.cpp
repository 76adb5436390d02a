/*
 * Probes that each turn one system reading into the text or value of a device record field. When
 * their source fails they return the shared not_available text or a zero-based value. Sizes go
 * through format_size, registry keys are closed through RegKeyGuard, and the two wmic probes share
 * run_wmic and its time limit.
 */
#include "sys_metrics/probes.hpp"

#include <charconv>
#include <cstdio>

#include "oslayer/registry.hpp"
#include "oslayer/text.hpp"
#include "sys_metrics/unicode_text.hpp"

namespace app_lib::sys_metrics {
namespace {

constexpr std::string_view current_version_key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

}  // namespace

std::string format_size(std::uint64_t bytes) {
  // Below 2^40 bytes the value is divided by 2^30 and labelled GB, so 1099511627775 bytes still
  // reads "1024.00 GB". From 2^40 on, it is divided by 2^40 and labelled TB.
  const bool tera = bytes >= (std::uint64_t{1} << 40);
  const double value = static_cast<double>(bytes) / (tera ? 1099511627776.0 : 1073741824.0);
  char buf[64];
  // to_chars rounds the exact binary value, so a true halfway case goes to the even digit.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  // On a conversion error the number part is empty and only the unit remains.
  std::string out(buf, ec == std::errc() ? end : buf);
  out += tera ? " TB" : " GB";
  return out;
}

Snapshot take_snapshot(oslayer::System& sys) {
  Snapshot s;
  auto memory = sys.total_physical_memory();
  // A failed memory reading becomes 0, which formats as "0.00 GB".
  s.total_memory = memory.ok() ? memory.value : 0;
  std::uint32_t count = sys.processor_count();
  // The same brand text is repeated once per processor; zero processors leave the list empty.
  if (count > 0) s.processor_brands.assign(count, sys.cpuid_brand());
  return s;
}

std::uint32_t parse_build_number(std::string_view text) {
  // Accepts one leading '+' and digits only. "+19045" gives 19045, while "", "19045a" or
  // "4294967296" (one past the 32-bit range) give 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    std::uint32_t digit = static_cast<std::uint32_t>(c - '0');
    // Checks before multiplying: n*10+digit would exceed UINT32_MAX exactly when n >
    // (UINT32_MAX-digit)/10.
    if (n > (UINT32_MAX - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

std::string os_version(oslayer::System& sys) {
  std::string build;
  {
    oslayer::RegKey key;
    if (sys.reg_open_key(oslayer::hkey_local_machine, current_version_key, oslayer::RegAccess::read, key) ==
        oslayer::Status::ok) {
      oslayer::RegKeyGuard guard(sys, key);
      auto text = oslayer::reg_read_text(sys, key, "CurrentBuildNumber");
      if (text.ok()) build = std::move(text.value);
    }
  }
  std::uint32_t major = 0;
  // A build of 22000 or more is reported as major 11 without reading the major version value. An
  // unreadable build parses as 0 and takes the other branch.
  if (parse_build_number(build) >= 22000) {
    major = 11;
  } else {
    oslayer::RegKey key;
    if (sys.reg_open_key(oslayer::hkey_local_machine, current_version_key, oslayer::RegAccess::read, key) ==
        oslayer::Status::ok) {
      oslayer::RegKeyGuard guard(sys, key);
      auto value = oslayer::reg_read_dword(sys, key, "CurrentMajorVersionNumber");
      if (value.ok()) major = value.value;
    }
  }
  // Example: build "19045" with major 10 gives "10 (19045)"; with neither value readable it gives
  // "0 ()".
  return std::to_string(major) + " (" + build + ")";
}

std::string computer_name(oslayer::System& sys) {
  auto name = sys.physical_dns_host_name();
  if (!name.ok()) return std::string(not_available);
  std::string text = std::move(name.value);
  // Drops everything from the first NUL on.
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

std::string_view architecture_name(std::uint16_t code) {
  switch (code) {
    case 0: return "x86";
    case 1: return "mips";
    case 2: return "alpha";
    case 3: return "powerpc";
    case 5: return "arm";
    case 6: return "ia64";
    case 7: return "alpha64";
    case 9: return "x86_64";
    case 10: return "ia32";
    case 12: return "arm64";
    case 13: return "arm";
    case 14: return "ia32";
    // Unlisted codes fall back to "x86".
    default: return "x86";
  }
}

std::string os_arch(oslayer::System& sys) { return std::string(architecture_name(sys.processor_architecture())); }

std::string hard_disk_size(oslayer::System& sys) {
  std::uint64_t total = 0;
  auto volumes = sys.volume_names();
  if (volumes.ok()) {
    for (const auto& volume : volumes.value) {
      auto paths = sys.volume_path_names(volume);
      // Only volumes that are mounted at a path at least once, of removable or fixed type, and
      // whose volume information reads are counted.
      if (!paths.ok() || paths.value.empty()) continue;
      auto type = sys.drive_type(volume);
      if (type != oslayer::DriveType::removable && type != oslayer::DriveType::fixed) continue;
      if (!sys.volume_information(volume).ok()) continue;
      // A volume counts once, however many paths it is mounted at: the first
      // path whose capacity can be read gives it.
      for (const auto& path : paths.value) {
        auto space = sys.disk_free_space(path);
        if (!space.ok()) continue;
        total += space.value.total_bytes;  // wraps like the unsigned sum it is
        break;
      }
    }
  }
  return format_size(total);
}

std::string mac_text(const std::array<std::uint8_t, 6>& b) {
  // Six two-digit groups and five colons make 17 characters, plus the terminator.
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
  return buf;
}

std::string mac_address(oslayer::System& sys) {
  auto adapters = sys.adapter_addresses();
  if (!adapters.ok()) return std::string(not_available);
  for (const auto& adapter : adapters.value) {
    std::array<std::uint8_t, 6> six{};
    bool any = false;
    // Only the first six bytes are read. An all-zero address skips the adapter, so the first
    // adapter with any nonzero byte wins.
    for (std::size_t k = 0; k < six.size(); ++k) {
      six[k] = adapter.physical_address[k];
      any = any || six[k] != 0;
    }
    if (any) return mac_text(six);
  }
  return std::string(not_available);
}

oslayer::Result<oslayer::ProcessOutput> run_wmic(oslayer::System& sys, const std::vector<std::string>& args) {
  auto program = sys.wmic_program();
  if (!program.ok()) return program.status;
  return sys.run_process(program.value, args, oslayer::create_no_window, wmic_time_limit_ms);
}

std::string processor_id(oslayer::System& sys) {
  // The decoded output is returned as it stands, with no line parsing.
  auto run = run_wmic(sys, {"cpu", "get", "ProcessorId"});
  if (!run.ok()) return std::string(not_available);
  return oslayer::decode_console_output(run.value.standard_output);
}

std::string parse_serial_number(std::string_view output) {
  std::size_t pos = 0;
  while (pos < output.size()) {
    std::size_t end = output.find('\n', pos);
    std::string_view line = output.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? output.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = trim_unicode(line);
    // Blank lines and any line containing "SerialNumber" are skipped: "SerialNumber  \r\nABC123
    // \r\n" gives "ABC123".
    if (!trimmed.empty() && trimmed.find("SerialNumber") == std::string_view::npos) return std::string(trimmed);
  }
  // Output with no other non-blank line gives not_available.
  return std::string(not_available);
}

std::string serial_number(oslayer::System& sys) {
  auto run = run_wmic(sys, {"bios", "get", "serialnumber"});
  if (!run.ok()) return std::string(not_available);
  return parse_serial_number(oslayer::decode_console_output(run.value.standard_output));
}

// Any nonzero metric counts as a remote session.
bool is_rdp(oslayer::System& sys) { return sys.remote_session_metric() != 0; }

}  // namespace app_lib::sys_metrics
