// The permission catalogue: for every command of every manifest an allow and a deny permission, and
// each manifest's default set in its stored order.
#include <array>

#include "app_settings/settings.hpp"

namespace pelmark::settings {
namespace {

// One manifest as written in the table below: its catalogue key, its command names and the
// identifiers of its default set. permission_catalogue turns each entry into one
// fw::acl::PermissionManifest.
struct ManifestData {
  // Catalogue key such as "core:window" or "http"; grant_from strips kCorePrefix from the key of
  // every manifest a core reference names, so core module keys must begin with "core:".
  std::string_view key;
  // Command names with underscores, as pages invoke them; each one yields an allow and a deny
  // permission. Empty for "core", which only groups the sets of other manifests.
  std::vector<std::string_view> commands;
  // Identifiers that must match the generated ones, e.g. "allow-fetch-read-body" from
  // fetch_read_body. For "core" the entries are qualified references "core:<module>:default",
  // which grant_from resolves to that module's own default set.
  std::vector<std::string_view> default_set;  // stored order
};

// Built once, on the first call (a function-local static, whose initialisation the language makes
// thread-safe), and shared read-only by every later call; the returned reference stays valid until
// the program ends.
const std::vector<ManifestData>& manifests() {
  // Nineteen entries: "core", the nine core modules its default set refers to, and nine plugins.
  // grant_from reads only "core" and the manifests it names, so the plugin entries reach the
  // catalogue but never the grant.
  static const std::vector<ManifestData> data = {
      {"core",
       {},
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
        "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}},
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "identifier",
        "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
        "toolkit_version", "version"},
       {"allow-version", "allow-name", "allow-toolkit-version", "allow-identifier", "allow-bundle-type",
        "allow-register-listener", "allow-remove-listener"}},
      {"core:event",
       {"emit", "emit_to", "listen", "unlisten"},
       {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
      {"core:menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       {"allow-new",
        "allow-append",
        "allow-prepend",
        "allow-insert",
        "allow-remove",
        "allow-remove-at",
        "allow-items",
        "allow-get",
        "allow-popup",
        "allow-create-default",
        "allow-set-as-app-menu",
        "allow-set-as-window-menu",
        "allow-text",
        "allow-set-text",
        "allow-is-enabled",
        "allow-set-enabled",
        "allow-set-accelerator",
        "allow-set-as-windows-menu-for-nsapp",
        "allow-set-as-help-menu-for-nsapp",
        "allow-is-checked",
        "allow-set-checked",
        "allow-set-icon"}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname", "allow-extname",
        "allow-basename", "allow-is-absolute"}},
      {"core:resources", {"close"}, {"allow-close"}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu", "allow-set-tooltip",
        "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path", "allow-set-icon-as-template",
        "allow-set-show-menu-on-left-click"}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
        "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
        "webview_hide", "webview_position", "webview_show", "webview_size"},
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
      {"core:window",
       {"available_monitors",
        "center",
        "close",
        "create",
        "current_monitor",
        "cursor_position",
        "destroy",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "maximize",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "request_user_attention",
        "scale_factor",
        "set_always_on_bottom",
        "set_always_on_top",
        "set_background_color",
        "set_badge_count",
        "set_badge_label",
        "set_closable",
        "set_content_protected",
        "set_cursor_grab",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_decorations",
        "set_effects",
        "set_enabled",
        "set_focus",
        "set_focusable",
        "set_fullscreen",
        "set_icon",
        "set_ignore_cursor_events",
        "set_max_size",
        "set_maximizable",
        "set_min_size",
        "set_minimizable",
        "set_overlay_icon",
        "set_position",
        "set_progress_bar",
        "set_resizable",
        "set_shadow",
        "set_simple_fullscreen",
        "set_size",
        "set_size_constraints",
        "set_skip_taskbar",
        "set_theme",
        "set_title",
        "set_title_bar_style",
        "set_visible_on_all_workspaces",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "theme",
        "title",
        "toggle_maximize",
        "unmaximize",
        "unminimize"},
       {"allow-get-all-windows",    "allow-scale-factor",
        "allow-inner-position",     "allow-outer-position",
        "allow-inner-size",         "allow-outer-size",
        "allow-is-fullscreen",      "allow-is-minimized",
        "allow-is-maximized",       "allow-is-focused",
        "allow-is-decorated",       "allow-is-resizable",
        "allow-is-maximizable",     "allow-is-minimizable",
        "allow-is-closable",        "allow-is-visible",
        "allow-is-enabled",         "allow-title",
        "allow-current-monitor",    "allow-primary-monitor",
        "allow-monitor-from-point", "allow-available-monitors",
        "allow-cursor-position",    "allow-theme",
        "allow-is-always-on-top",   "allow-internal-toggle-maximize"}},

      // Plugins (registered facilities, and three that exist only as data).
      {"global-shortcut", {"is_registered", "register", "register_all", "unregister", "unregister_all"}, {}},
      {"http",
       {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"},
       {"allow-fetch", "allow-fetch-cancel", "allow-fetch-send", "allow-fetch-read-body", "allow-fetch-cancel-body"}},
      {"log", {"log"}, {"allow-log"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "request_permission", "show"},
       {"allow-is-permission-granted", "allow-request-permission", "allow-notify", "allow-register-action-types",
        "allow-register-listener", "allow-cancel", "allow-get-pending", "allow-remove-active", "allow-get-active",
        "allow-check-permissions", "allow-show", "allow-batch", "allow-list-channels", "allow-delete-channel",
        "allow-create-channel", "allow-permission-state"}},
      {"os",
       {"arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"},
       {"allow-arch", "allow-exe-extension", "allow-family", "allow-locale", "allow-os-type", "allow-platform",
        "allow-version"}},
      {"process", {"exit", "restart"}, {"allow-exit", "allow-restart"}},
      {"shell", {"execute", "kill", "open", "spawn", "stdin_write"}, {"allow-open"}},
      {"store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
        "set", "values"},
       {"allow-load", "allow-get-store", "allow-set", "allow-get", "allow-has", "allow-delete", "allow-clear",
        "allow-reset", "allow-keys", "allow-values", "allow-entries", "allow-length", "allow-reload", "allow-save"}},
      {"updater",
       {"check", "download", "download_and_install", "install"},
       {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
  };
  return data;
}

// Produces the form used in permission identifiers by turning every underscore into a hyphen, e.g.
// "set_size_constraints" becomes "set-size-constraints"; all other characters are copied
// unchanged.
std::string hyphenated(std::string_view command) {
  std::string s(command);
  for (char& c : s)
    if (c == '_') c = '-';
  return s;
}

// Builds a single-command permission: the command goes into the allow list when allow is true and
// into the deny list otherwise, leaving the other list as default-constructed.
fw::acl::Permission permission(std::string identifier, std::string_view command, bool allow) {
  fw::acl::Permission p;
  p.identifier = std::move(identifier);
  (allow ? p.allow : p.deny).emplace_back(command);
  return p;
}

}  // namespace

// For each manifest the default set is copied under the identifier "default", which grant_from
// compares with the set name at the end of each core reference. Each command then adds its two
// permissions.
fw::acl::PermissionCatalogue permission_catalogue() {
  fw::acl::PermissionCatalogue catalogue;
  for (const ManifestData& m : manifests()) {
    fw::acl::PermissionManifest manifest;
    fw::acl::PermissionSet set;
    set.identifier = "default";
    set.permissions.assign(m.default_set.begin(), m.default_set.end());
    manifest.default_permission = std::move(set);
    // For "is_always_on_top" this adds "allow-is-always-on-top" (allow list ["is_always_on_top"])
    // and "deny-is-always-on-top" (deny list ["is_always_on_top"]). The lists keep the underscore
    // name, which is the form command_key puts into the grant's keys.
    for (std::string_view command : m.commands) {
      const std::string h = hyphenated(command);
      // Allow first, then deny.
      for (const bool allow : {true, false}) {
        // permission() takes its identifier by value, so id is copied rather than moved and
        // remains intact for use as the key.
        std::string id = (allow ? "allow-" : "deny-") + h;
        manifest.permissions.emplace(id, permission(id, command, allow));
      }
    }
    // Keyed by the manifest's key exactly as written, which is the text grant_from passes to
    // catalogue.at.
    catalogue.emplace(std::string(m.key), std::move(manifest));
  }
  return catalogue;
}

}  // namespace pelmark::settings
