#pragma once
// The collector of the device record.
#include "framework/app.hpp"
#include "framework/result.hpp"
#include "lib/app_error.hpp"
#include "oslayer/system.hpp"
#include "store/store.hpp"
#include "sys_metrics/system_info.hpp"

namespace app_lib::sys_metrics {

inline constexpr const char* log_target = "app_lib::sys_metrics";

// Builds the record from scratch: every probe runs anew, in a fixed order, and falls back to its
// fixed value when its source fails. Fails only when the machine identifier cannot be resolved; then no
// record exists and the error carries the text for the caller.
fw::Result<SystemInfo, AppError> collect_system_info(oslayer::System& sys, const pelmark::store::StoreBuilder& store);

// The same on the real system, with the application's "store.json".
fw::Result<SystemInfo, AppError> collect_system_info(fw::AppHandle app);

}  // namespace app_lib::sys_metrics
