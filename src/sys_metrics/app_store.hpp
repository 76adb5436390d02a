#pragma once
// The program's key-value file "store.json" in the application's folder, auto-saved 100 ms after a
// change.
#include <chrono>

#include "framework/app.hpp"
#include "store/plugin.hpp"

namespace app_lib {

inline constexpr const char* store_file_name = "store.json";

inline pelmark::store::StoreBuilder app_store_builder(const fw::AppHandle& app) {
  return pelmark::store::builder(app, store_file_name).auto_save(std::chrono::milliseconds(100));
}

}  // namespace app_lib
