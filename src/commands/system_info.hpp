#pragma once
// The work of get_system_info apart from the application handle, for the command and its tests.
#include <string>

#include "framework/result.hpp"
#include "lib/app_error.hpp"
#include "oslayer/system.hpp"
#include "store/store.hpp"

namespace app_lib {

// Collects the record, writes the "System Info: " log line and returns the record's compact JSON text;
// when the collection is abandoned, the error (and no log line).
fw::Result<std::string, AppError> system_info_reply(oslayer::System& sys, const pelmark::store::StoreBuilder& store);

}  // namespace app_lib
