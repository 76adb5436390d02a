#pragma once
// The store facility as a framework plugin, and the builder of a store under the running application's
// own folder (its identifier from the application context, the roaming folder from the OS layer).
#include <filesystem>

#include "framework/app.hpp"
#include "oslayer/system.hpp"
#include "store/store.hpp"

namespace pelmark::store {

// The plugin "store". Pages reach no command of it.
fw::PluginSpec plugin();

// A builder for `relative_path` in the folder of the application `app`.
inline StoreBuilder builder(const fw::AppHandle& app, std::filesystem::path relative_path,
                            oslayer::System& sys = oslayer::real_system()) {
  return StoreBuilder(roaming_app_folder(sys, app.context().config.identifier), std::move(relative_path));
}

}  // namespace pelmark::store
