// The two window definitions. Every key is written out, also where it equals the record's default, so
// the definitions read completely here.
#include "app_settings/settings.hpp"

namespace pelmark::settings {
namespace {

// The keys both windows share.
fw::WindowConfig common_window() {
  // Every key is set explicitly here; main_window and splash_window start from this record and
  // then set their own label, title, page, size and style.
  fw::WindowConfig w;
  w.url_is_app_page = true;
  w.create = true;
  w.drag_drop_enabled = true;
  w.maximizable = true;
  w.minimizable = true;
  w.closable = true;
  w.focus = true;
  w.focusable = true;
  w.shadow = true;
  w.allow_link_preview = true;

  w.fullscreen = false;
  w.maximized = false;
  w.always_on_bottom = false;
  w.visible_on_all_workspaces = false;
  w.content_protected = false;
  w.skip_taskbar = false;
  w.hidden_title = false;
  w.accept_first_mouse = false;
  w.incognito = false;
  w.zoom_hotkeys_enabled = false;
  w.browser_extensions_enabled = false;
  w.use_https_scheme = false;
  w.javascript_disabled = false;
  w.disable_input_accessory_view = false;

  w.x = std::nullopt;
  w.y = std::nullopt;
  w.min_width = std::nullopt;
  w.min_height = std::nullopt;
  w.max_width = std::nullopt;
  w.max_height = std::nullopt;
  w.prevent_overflow = std::nullopt;
  w.user_agent = std::nullopt;
  w.window_classname = std::nullopt;
  w.theme = std::nullopt;
  w.traffic_light_position = std::nullopt;
  w.tabbing_identifier = std::nullopt;
  w.additional_browser_args = std::nullopt;
  w.window_effects = std::nullopt;
  w.parent = std::nullopt;
  w.proxy_url = std::nullopt;
  w.devtools = std::nullopt;
  w.background_color = std::nullopt;
  w.background_throttling = std::nullopt;
  w.data_directory = std::nullopt;
  w.data_store_identifier = std::nullopt;

  w.title_bar_style = fw::TitleBarStyle::Visible;
  w.scroll_bar_style = fw::ScrollBarStyle::Default;
  return w;
}

}  // namespace

// kMainLabel is the one window pattern the access grant is built with, so only pages of this
// window receive the granted commands.
fw::WindowConfig main_window() {
  fw::WindowConfig w = common_window();
  w.label = kMainLabel;
  w.title = "Browser";
  w.url = "index.html";
  w.width = 1000;
  w.height = 800;
  // The window is created but not shown (create true, visible false), whereas the splash window is
  // shown at once.
  w.visible = false;
  w.center = false;
  w.resizable = true;
  w.decorations = true;
  w.transparent = false;
  w.always_on_top = false;
  return w;
}

// Fixed at 500 by 400, centred, undecorated, transparent and kept on top. Its label appears in no
// grant entry, so its pages receive no granted commands.
fw::WindowConfig splash_window() {
  fw::WindowConfig w = common_window();
  w.label = kSplashLabel;
  w.title = "Splash";
  w.url = "/splash";
  w.width = 500;
  w.height = 400;
  w.visible = true;
  w.center = true;
  w.resizable = false;
  w.decorations = false;
  w.transparent = true;
  w.always_on_top = true;
  return w;
}

}  // namespace pelmark::settings
