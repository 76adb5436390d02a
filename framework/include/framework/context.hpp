#pragma once
// The application context: everything the framework reads to create the application, built once at
// start-up and handed to Builder::build.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fw {

enum class Theme { Light, Dark };
enum class TitleBarStyle { Visible, Transparent, Overlay };  // first: the ordinary title bar
enum class ScrollBarStyle { Default, FluentOverlay };        // first: the web view's own scroll bars
enum class BackgroundThrottling { Disabled, Suspend, Throttle };

struct LogicalPosition {
  double x = 0;
  double y = 0;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};

// One window definition. Every key is set explicitly by the program; `std::nullopt` means "not set".
struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // path under the application's origin, e.g. "/splash" or "index.html"
  double width = 800;
  double height = 600;
  bool visible = true;
  bool center = false;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool focus = true;

  // True when `url` is an application page (resolved against the embedded assets), not a web address.
  bool url_is_app_page = true;
  bool create = true;
  bool drag_drop_enabled = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focusable = true;
  bool shadow = true;
  bool allow_link_preview = true;

  bool fullscreen = false;
  bool maximized = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool javascript_disabled = false;
  bool disable_input_accessory_view = false;

  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<LogicalSize> prevent_overflow;
  std::optional<std::string> user_agent;
  std::optional<std::string> window_classname;
  std::optional<Theme> theme;  // not set: follows the system
  std::optional<LogicalPosition> traffic_light_position;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  std::optional<std::vector<std::string>> window_effects;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  std::optional<bool> devtools;
  std::optional<std::array<std::uint8_t, 4>> background_color;
  std::optional<BackgroundThrottling> background_throttling;
  std::optional<std::string> data_directory;
  std::optional<std::array<std::uint8_t, 16>> data_store_identifier;

  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
};

// A web address split into its parts (only what the configuration needs).
struct Url {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;  // "/" when the address has none
};

struct SecurityConfig {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  bool isolation = false;  // an isolation layer between the pages and the back end
  std::vector<std::string> capabilities;
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
};

struct BuildConfig {
  std::string frontend_dist;  // relative to the back end's folder
  Url dev_url;                // used only by development runs
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::string linux_release;
  std::string macos_minimum_system_version;
  std::string ios_minimum_system_version;
  std::uint32_t android_min_sdk_version = 0;
  LogicalSize dmg_window_size;
  LogicalPosition dmg_app_position;
  LogicalPosition dmg_applications_folder_position;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;  // created in this order

  std::optional<std::string> main_binary_name;
  std::optional<std::string> schema;
  SecurityConfig security;
  bool tray_icon = false;
  bool macos_private_api = false;
  bool with_global_api = false;
  bool enable_gtk_app_id = false;
  BuildConfig build;
  BundleConfig bundle;
  std::map<std::string, std::string> plugins;  // plugin name -> its settings as JSON text
};

enum class CspHashKind : std::uint32_t { Script = 0, Style = 1 };

// A content-security digest: "'sha256-" + Base64 of the SHA-256 of the file + "'".
struct CspHash {
  CspHashKind kind = CspHashKind::Script;
  const char* text = nullptr;
  std::uint32_t text_len = 0;

  std::string_view view() const { return {text, text_len}; }
};

// Serves the embedded pages: keys are web-root paths ("/index.html").
class AssetResolver {
 public:
  virtual ~AssetResolver() = default;
  virtual void setup() {}
  // The file under exactly this key, uncompressed, or nothing.
  virtual std::optional<std::vector<std::uint8_t>> get(std::string_view key) const = 0;
  virtual void for_each_key(const std::function<void(std::string_view)>& fn) const = 0;
  // Every key with its bytes as stored (for the embedded table: compressed), in stored order.
  virtual void for_each_entry(
      const std::function<void(std::string_view key, std::span<const std::uint8_t> stored)>& fn) const {
    (void)fn;
  }
  // Content-security digests for an HTML page: the global ones, then the page's own.
  virtual std::vector<CspHash> script_hashes(std::string_view html_key) const {
    (void)html_key;
    return {};
  }
};

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // empty: no pre-release part
  std::string build;  // empty: no build part
};

struct PackageInfo {
  std::string name;
  std::string version;

  SemVer semver;           // `version`, parsed
  std::string crate_name;  // the package's own (file-system) name
  std::string authors;
  std::string description;
};

// ---- Access control ------------------------------------------------------------------------------

namespace acl {

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::optional<std::uint64_t> version;
  std::vector<std::string> allow;  // command names
  std::vector<std::string> deny;
  std::optional<std::vector<std::string>> scope_allow;  // JSON texts
  std::optional<std::vector<std::string>> scope_deny;
  std::optional<std::vector<std::string>> platforms;  // absent: every platform
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // members, in stored order
};

struct PermissionManifest {
  std::optional<PermissionSet> default_permission;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<std::string> global_scope_schema;  // JSON text
};

using PermissionCatalogue = std::map<std::string, PermissionManifest>;

enum class ExecutionContext { Local, Remote };

// A window or web-view label pattern (a glob; "*" matches any run of characters, "?" one character).
class LabelPattern {
 public:
  // Fails (nothing) on an empty pattern.
  static std::optional<LabelPattern> parse(std::string_view pattern) {
    if (pattern.empty()) return std::nullopt;
    LabelPattern p;
    p.text_ = pattern;
    return p;
  }
  bool matches(std::string_view label) const { return glob(text_, label); }
  const std::string& text() const { return text_; }

 private:
  static bool glob(std::string_view p, std::string_view s) {
    std::size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
    while (si < s.size()) {
      if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
        ++pi, ++si;
      } else if (pi < p.size() && p[pi] == '*') {
        star = pi++, mark = si;
      } else if (star != std::string_view::npos) {
        pi = star + 1, si = ++mark;
      } else {
        return false;
      }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
  }
  std::string text_;
};

struct GrantEntry {
  ExecutionContext context = ExecutionContext::Local;
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<std::uint64_t> scope_id;
};

// Command key ("plugin:<module>|<command>") -> its entries.
using CommandMap = std::map<std::string, std::vector<GrantEntry>>;

}  // namespace acl

// The access-control state: which framework commands ("plugin:<plugin>|<command>") pages may call.
struct AccessControl {
  // Whether a local page of the window (and web view) `window_label` may call the command: some entry
  // of `allowed_commands` for its key admits local pages and names the label in a window or web-view
  // pattern, and no such entry of `denied_commands` refuses it.
  bool allows(std::string_view window_label, std::string_view plugin, std::string_view command) const;
  // True when the state holds a grant of its own (allowed or denied entries).
  bool has_grant() const { return !allowed_commands.empty() || !denied_commands.empty(); }

  acl::PermissionCatalogue catalogue;
  acl::CommandMap allowed_commands;
  acl::CommandMap denied_commands;
  std::map<std::uint64_t, std::vector<std::string>> command_scopes;
  std::map<std::string, std::vector<std::string>> global_scopes;
  std::map<std::string, std::string> extra;  // one further ordered table, empty here
  bool has_app_manifest = false;
};

struct Context {
  Config config;
  std::shared_ptr<AssetResolver> assets;
  Icon default_window_icon;
  PackageInfo package_info;
  AccessControl acl;

  std::optional<Icon> app_icon;                                       // none
  std::optional<std::vector<std::string>> plugin_global_api_scripts;  // none
};

}  // namespace fw
