/*
 * Renders a SystemInfo record in two forms. debug_string builds the log form by hand: each text
 * member is quoted through debug_text, while numbers, booleans and the optional rdp_id are written
 * bare. to_json_text fills an insertion-ordered JSON object and dumps it compact. Both list the
 * sixteen members in struct order, so a new member has to be added to both.
 */
#include "sys_metrics/system_info.hpp"

#include "framework/json.hpp"
#include "sys_metrics/unicode_text.hpp"

namespace app_lib::sys_metrics {

// text quotes through debug_text and appends the separator unless last is set. plain writes its
// value as given, so the caller passes text that is already formatted.
std::string debug_string(const SystemInfo& i) {
  std::string out = "SystemInfo { ";
  auto text = [&](const char* name, const std::string& v, bool last = false) {
    out += name;
    out += ": ";
    out += debug_text(v);
    if (!last) out += ", ";
  };
  auto plain = [&](const char* name, const std::string& v) {
    out += name;
    out += ": ";
    out += v;
    out += ", ";
  };
  text("computer_name", i.computer_name);
  text("mac_address", i.mac_address);
  text("os_name", i.os_name);
  text("os_version", i.os_version);
  text("os_arch", i.os_arch);
  text("ram_size", i.ram_size);
  text("hard_disk_size", i.hard_disk_size);
  plain("cpu_cores", std::to_string(i.cpu_cores));
  text("processor_id", i.processor_id);
  text("processor_name", i.processor_name);
  text("serial_number", i.serial_number);
  text("id", i.id);
  plain("is_rdp", i.is_rdp ? "true" : "false");
  // rdp_id prints as Some("...") with its text quoted, or as None when empty; a value abc gives
  // Some("abc").
  plain("rdp_id", i.rdp_id ? "Some(" + debug_text(*i.rdp_id) + ")" : std::string("None"));
  plain("installed_app", i.installed_app ? "true" : "false");
  // app_name goes last with last=true, so no ", " comes before the closing brace.
  text("app_name", i.app_name, true);
  out += " }";
  return out;
}

std::string to_json_text(const SystemInfo& i) {
  // The ordered JSON type keeps members in insertion order, so the output follows the assignment
  // order below.
  fw::ordered_json j;
  j["computer_name"] = i.computer_name;
  j["mac_address"] = i.mac_address;
  j["os_name"] = i.os_name;
  j["os_version"] = i.os_version;
  j["os_arch"] = i.os_arch;
  j["ram_size"] = i.ram_size;
  j["hard_disk_size"] = i.hard_disk_size;
  j["cpu_cores"] = i.cpu_cores;
  j["processor_id"] = i.processor_id;
  j["processor_name"] = i.processor_name;
  j["serial_number"] = i.serial_number;
  j["id"] = i.id;
  j["is_rdp"] = i.is_rdp;
  // An empty rdp_id becomes JSON null rather than being left out.
  j["rdp_id"] = i.rdp_id ? fw::ordered_json(*i.rdp_id) : fw::ordered_json(nullptr);
  j["installed_app"] = i.installed_app;
  j["app_name"] = i.app_name;
  // Indent -1 gives the compact form and ensure_ascii=false leaves non-ASCII UTF-8 as it is. The
  // replace handler substitutes invalid UTF-8 instead of failing, so a field holding bad bytes
  // still serialises.
  return j.dump(-1, ' ', false, fw::ordered_json::error_handler_t::replace);
}

}  // namespace app_lib::sys_metrics
