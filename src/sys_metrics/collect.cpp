/*
 * Fills a SystemInfo by calling each probe in turn on the given system and store. The other probes
 * yield a value in every case, so only the machine identifier step can end the collection with an
 * error.
 */
#include "sys_metrics/collect.hpp"

#include "log/log.hpp"
#include "sys_metrics/installed_apps.hpp"
#include "sys_metrics/machine_id.hpp"
#include "sys_metrics/probes.hpp"

namespace app_lib::sys_metrics {

fw::Result<SystemInfo, AppError> collect_system_info(oslayer::System& sys, const pelmark::store::StoreBuilder& store) {
  pelmark::log::info(log_target, "Getting system Info");
  Snapshot snapshot = take_snapshot(sys);
  SystemInfo info;
  info.os_name = "Windows";
  info.os_version = os_version(sys);
  info.computer_name = computer_name(sys);
  info.ram_size = format_size(snapshot.total_memory);
  info.os_arch = os_arch(sys);
  // There is one brand entry per reported processor, so this is the processor count as
  // take_snapshot reads it.
  info.cpu_cores = static_cast<std::uint32_t>(snapshot.processor_brands.size());
  info.processor_name =
      snapshot.processor_brands.empty() ? std::string(not_available) : snapshot.processor_brands.front();
  info.hard_disk_size = hard_disk_size(sys);
  info.mac_address = mac_address(sys);
  auto id = get_or_create_machine_id(sys, store);
  if (!id.ok()) return fw::Err{id.error()};
  info.id = std::move(id.value());
  info.processor_id = processor_id(sys);
  info.serial_number = serial_number(sys);
  std::tie(info.installed_app, info.app_name) = find_exam_browser(list_installed_apps(sys));
  info.is_rdp = is_rdp(sys);
  // Never filled here.
  info.rdp_id = std::nullopt;
  return info;
}

}  // namespace app_lib::sys_metrics
