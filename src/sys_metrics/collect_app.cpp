// The collector on the real system, with the running application's "store.json".
#include "sys_metrics/app_store.hpp"
#include "sys_metrics/collect.hpp"

namespace app_lib::sys_metrics {

fw::Result<SystemInfo, AppError> collect_system_info(fw::AppHandle app) {
  return collect_system_info(oslayer::real_system(), app_store_builder(app));
}

}  // namespace app_lib::sys_metrics
