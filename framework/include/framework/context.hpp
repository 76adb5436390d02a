#pragma once
// The application context: everything the framework reads to create the application, built once at
// start-up and handed to Builder::build.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // path under the application's origin, e.g. "/splash"
  double width = 800;
  double height = 600;
  bool visible = true;
  bool center = false;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool focus = true;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;  // created in this order
};

// Serves the embedded pages: keys are web-root paths ("/index.html").
class AssetResolver {
 public:
  virtual ~AssetResolver() = default;
  virtual void setup() {}
  virtual std::optional<std::vector<std::uint8_t>> get(std::string_view key) const = 0;
  virtual void for_each_key(const std::function<void(std::string_view)>& fn) const = 0;
};

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct PackageInfo {
  std::string name;
  std::string version;
};

// Decides whether a framework command ("plugin:<plugin>|<command>") may be called from a window.
struct AccessControl {
  std::function<bool(std::string_view window_label, std::string_view plugin, std::string_view command)>
      allows;
};

struct Context {
  Config config;
  std::shared_ptr<AssetResolver> assets;
  Icon default_window_icon;
  PackageInfo package_info;
  AccessControl acl;
};

}  // namespace fw
