// The logging plugin, apart from the logger itself so that programs which only write records (the
// collector's tools and tests) do not bring in the application handle.
#include <filesystem>
#include <system_error>

#include "framework/log.hpp"
#include "log/plugin.hpp"
#include "oslayer/system.hpp"
#include "oslayer/text.hpp"

namespace pelmark::log {
namespace fs = std::filesystem;

// Hands the framework a sink that forwards each record to write(), together with finish as its
// second callback.
void connect_framework() {
  fw::set_log_sink(
      [](fw::LogLevel level, std::string_view target, std::string_view message) {
        // The level is converted by its integer value, so fw::LogLevel and Level must keep the
        // same numbering.
        write(static_cast<Level>(static_cast<int>(level)), target, message);
      },
      &finish);
}

// Fills in what the settings leave empty: the file name defaults to the product name, and a wanted
// log folder to the local app-data folder, then identifier, then "logs"; returns false only when
// the app-data folder is unavailable.
bool complete(Settings& settings, const std::string& product_name, const std::string& identifier) {
  if (settings.file_name.empty()) settings.file_name = product_name;
  if (settings.to_log_dir && settings.log_dir.empty()) {
    auto base = oslayer::real_system().local_app_data_dir();
    if (!base.ok()) return false;
    settings.log_dir = oslayer::path_from_utf8(base.value) / oslayer::path_from_utf8(identifier) / "logs";
  }
  return true;
}

fw::PluginSpec plugin(Settings settings) {
  fw::PluginSpec spec;
  spec.name = "log";
  // The lambda is mutable so complete() can fill in its captured copy of the settings and
  // install() can then move it.
  spec.setup = [settings](const fw::AppHandle& app) mutable -> fw::Result<void, fw::Error> {
    const auto& config = app.context().config;
    if (!complete(settings, config.product_name, config.identifier))
      return fw::Err{fw::Error{"unable to determine the log folder"}};
    if (settings.to_log_dir) {
      std::error_code ec;
      // Using an error code turns a failure into the setup's error; a folder that already exists
      // is not an error.
      fs::create_directories(settings.log_dir, ec);
      if (ec) return fw::Err{fw::Error{ec.message()}};
    }
    install(std::move(settings));
    // The logger is installed before the framework's sink is connected, so forwarded records find
    // it ready.
    connect_framework();
    return {};
  };
  return spec;
}

}  // namespace pelmark::log
