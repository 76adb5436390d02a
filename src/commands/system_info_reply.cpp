/*
 * Produces the get_system_info reply. A failed collection passes its error on with no log line; a
 * successful one is logged in debug form, then returned as compact JSON text.
 */
#include "commands/system_info.hpp"
#include "log/log.hpp"
#include "sys_metrics/collect.hpp"

namespace app_lib {

fw::Result<std::string, AppError> system_info_reply(oslayer::System& sys, const pelmark::store::StoreBuilder& store) {
  auto info = sys_metrics::collect_system_info(sys, store);
  if (!info.ok()) return fw::Err{info.error()};
  pelmark::log::info("app_lib::commands", "System Info: " + sys_metrics::debug_string(info.value()));
  return sys_metrics::to_json_text(info.value());
}

}  // namespace app_lib
