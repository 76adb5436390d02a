#pragma once
// The device record the pages post to the registration server and show on the summary page.
#include <cstdint>
#include <optional>
#include <string>

namespace app_lib::sys_metrics {

struct SystemInfo {
  std::string computer_name;
  std::string mac_address;
  std::string os_name;
  std::string os_version;
  std::string os_arch;
  std::string ram_size;
  std::string hard_disk_size;
  std::uint32_t cpu_cores = 0;
  std::string processor_id;
  std::string processor_name;
  std::string serial_number;
  std::string id;
  bool is_rdp = false;
  std::optional<std::string> rdp_id;
  bool installed_app = false;
  std::string app_name;
};

// "SystemInfo { computer_name: \"...\", ..., rdp_id: None, ... }": the form written to the log.
std::string debug_string(const SystemInfo& info);

// The compact JSON text of the record: its 16 members in declaration order, no blanks outside strings;
// strings escape only the quote, the backslash and control characters, everything else stays UTF-8.
std::string to_json_text(const SystemInfo& info);

}  // namespace app_lib::sys_metrics
