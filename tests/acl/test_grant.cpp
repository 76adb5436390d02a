// The access grant and the check the framework asks for every "plugin:" command.
#include <gtest/gtest.h>

#include <algorithm>

#include "app_settings/settings.hpp"

namespace {
using namespace pelmark::settings;

// The granted commands by module, as the grant must hold them.
std::vector<std::string> expected_keys() {
  // The 88 granted commands (7+4+5+22+8+1+11+4+26) grouped by core module. They are turned into
  // plugin:<module>|<command> keys below.
  const std::vector<std::pair<std::string, std::vector<std::string>>> modules = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "toolkit_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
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
        "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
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
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "theme",
        "title"}},
  };
  std::vector<std::string> keys;
  for (const auto& [module, commands] : modules)
    for (const auto& c : commands) keys.push_back("plugin:" + module + "|" + c);
  // Sorting makes the comparison check the grant's key order too: plugin:app|bundle_type comes
  // first and plugin:window|title last.
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(Grant, HoldsTheEightyEightCommandsInKeyOrder) {
  const auto grant = access_grant();
  std::vector<std::string> keys;
  for (const auto& [k, _] : grant) keys.push_back(k);
  EXPECT_EQ(keys.size(), 88u);
  EXPECT_EQ(keys, expected_keys());
  EXPECT_EQ(keys.front(), "plugin:app|bundle_type");
  EXPECT_EQ(keys.back(), "plugin:window|title");
}

// Each key has a single entry: local pages of the window labelled exactly main, with no web-view
// pattern and no scope. This is why the splash window is granted nothing.
TEST(Grant, EveryEntryAdmitsLocalPagesOfMainOnly) {
  for (const auto& [key, entries] : access_grant()) {
    SCOPED_TRACE(key);
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = entries[0];
    EXPECT_EQ(e.context, fw::acl::ExecutionContext::Local);
    ASSERT_EQ(e.windows.size(), 1u);
    EXPECT_EQ(e.windows[0].text(), "main");
    EXPECT_TRUE(e.webviews.empty());
    EXPECT_FALSE(e.scope_id.has_value());
  }
}

TEST(Grant, IsTheExpansionOfTheCoreDefaultSet) {
  // Each granted command comes from an allow-permission of a core module's default set.
  const auto catalogue = permission_catalogue();
  // Counts the allow-permissions reached from the core default set across its modules. Matching
  // the 88 grant keys means no grant key lacks a source in the catalogue.
  std::size_t members = 0;
  for (const auto& ref : catalogue.at("core").default_permission->permissions) {
    // A reference such as core:window:default keeps everything before its last colon, core:window.
    const std::string manifest = ref.substr(0, ref.rfind(':'));
    for (const auto& member : catalogue.at(manifest).default_permission->permissions) {
      ++members;
      const auto& p = catalogue.at(manifest).permissions.at(member);
      ASSERT_EQ(p.allow.size(), 1u);
      // substr(5) drops "core:", so core:event with allow-emit-to, which names emit_to, must be
      // found under the key plugin:event|emit_to.
      EXPECT_TRUE(access_grant().contains(command_key(manifest.substr(5), p.allow[0]))) << member;
    }
  }
  EXPECT_EQ(members, 88u);
}

// Covers commands granted to main, core commands outside the default sets, plugin facilities, the
// splash window, and near-miss labels and names. The near misses must all be refused because
// matching is exact.
TEST(Check, AnswersAsTheGrantSays) {
  const struct {
    const char* window;
    const char* plugin;
    const char* command;
    bool allowed;
  } cases[] = {
      {"main", "window", "title", true},
      {"main", "event", "listen", true},
      {"main", "event", "unlisten", true},
      {"main", "event", "emit", true},
      {"main", "event", "emit_to", true},
      {"main", "app", "version", true},
      {"main", "app", "toolkit_version", true},
      {"main", "resources", "close", true},
      {"main", "webview", "webview_size", true},
      // Commands of the core modules outside the default sets.
      {"main", "window", "close", false},
      {"main", "window", "hide", false},
      {"main", "window", "show", false},
      {"main", "window", "set_title", false},
      {"main", "app", "app_hide", false},
      {"main", "app", "app_show", false},
      {"main", "webview", "create_webview", false},
      {"main", "webview", "webview_close", false},
      // Facilities: nothing is granted.
      {"main", "store", "get", false},
      {"main", "http", "fetch", false},
      {"main", "os", "platform", false},
      {"main", "process", "exit", false},
      {"main", "log", "log", false},
      {"main", "notification", "notify", false},
      // The splash window is granted nothing.
      {"splashscreen", "event", "listen", false},
      {"splashscreen", "window", "title", false},
      {"splashscreen", "app", "version", false},
      // Labels match exactly.
      {"Main", "window", "title", false},
      {"main ", "window", "title", false},
      {"mainx", "window", "title", false},
      {"", "window", "title", false},
      // Names that only resemble a granted key.
      {"main", "window", "title ", false},
      {"main", "Window", "title", false},
      {"main", "core:window", "title", false},
      {"main", "window|title", "", false},
      {"main", "", "", false},
  };
  const fw::AccessControl ac = access_control();
  for (const auto& c : cases)
    EXPECT_EQ(ac.allows(c.window, c.plugin, c.command), c.allowed)
        << c.window << " plugin:" << c.plugin << "|" << c.command;
}

// The check answers from the grant the state carries, not from one of its own.
TEST(Check, ReadsTheGrantOfTheStateItIsAskedOn) {
  // Edits a copy of the application's state to show that allows reads that state's own
  // allowed_commands and denied_commands maps.
  fw::AccessControl ac = access_control();
  // Builds an entry for one window pattern. The parse result is dereferenced unchecked, which
  // holds only because every pattern passed here is non-empty.
  auto entry = [](const char* pattern, fw::acl::ExecutionContext context = fw::acl::ExecutionContext::Local) {
    fw::acl::GrantEntry e;
    e.context = context;
    e.windows = {*fw::acl::LabelPattern::parse(pattern)};
    return e;
  };
  ac.allowed_commands.erase("plugin:window|title");
  ac.allowed_commands["plugin:window|close"] = {entry("main")};
  ac.allowed_commands["plugin:window|hide"] = {entry("splash*")};
  ac.allowed_commands["plugin:window|show"] = {entry("main", fw::acl::ExecutionContext::Remote)};
  // An entry with a web-view pattern only and no window pattern, granting center to a web-view
  // labelled main.
  fw::acl::GrantEntry by_webview;
  by_webview.webviews = {*fw::acl::LabelPattern::parse("main")};
  ac.allowed_commands["plugin:window|center"] = {by_webview};
  // A deny entry matching every window, which must win over the granted emit.
  ac.denied_commands["plugin:event|emit"] = {entry("*")};
  const struct {
    const char* window;
    const char* command;
    bool allowed;
  } cases[] = {
      {"main", "title", false},                                          // taken out of this grant
      {"main", "close", true},                                           // added to it
      {"splashscreen", "close", false}, {"splashscreen", "hide", true},  // a pattern with a wildcard
      {"main", "hide", false},          {"main", "show", false},         // granted to remote pages only
      {"main", "center", true},                                          // granted through a web-view pattern
      {"main", "scale_factor", true},                                    // untouched entries still hold
  };
  for (const auto& c : cases)
    EXPECT_EQ(ac.allows(c.window, "window", c.command), c.allowed) << c.window << " " << c.command;
  EXPECT_FALSE(ac.allows("main", "event", "emit")) << "the denied map refuses despite the grant";
  EXPECT_TRUE(ac.allows("main", "event", "emit_to"));

  // A default-constructed state with empty maps refuses everything.
  EXPECT_FALSE(fw::AccessControl{}.allows("main", "window", "title")) << "an empty grant admits nothing";
}

// The application's state carries the 19-manifest catalogue and the 88 allowed commands, with no
// denials, scopes, extras or app manifest.
TEST(Check, AccessControlStateCarriesTheData) {
  const fw::AccessControl ac = access_control();
  EXPECT_TRUE(ac.has_grant());
  EXPECT_EQ(ac.catalogue.size(), 19u);
  EXPECT_EQ(ac.allowed_commands.size(), 88u);
  EXPECT_TRUE(ac.denied_commands.empty());
  EXPECT_TRUE(ac.command_scopes.empty());
  EXPECT_TRUE(ac.global_scopes.empty());
  EXPECT_TRUE(ac.extra.empty());
  EXPECT_FALSE(ac.has_app_manifest);
}

// A pattern must match the whole label. * matches any run of characters, including none, and ?
// matches exactly one, so m?in rejects min.
TEST(LabelPattern, Globs) {
  const struct {
    const char* pattern;
    const char* label;
    bool matches;
  } cases[] = {{"main", "main", true},
               {"main", "mai", false},
               {"main", "main2", false},
               {"*", "splashscreen", true},
               {"*", "", true},
               {"m?in", "main", true},
               {"m?in", "min", false},
               {"splash*", "splashscreen", true},
               {"*screen", "splashscreen", true},
               {"*a*", "main", true},
               {"*x*", "main", false}};
  for (const auto& c : cases) {
    const auto p = fw::acl::LabelPattern::parse(c.pattern);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->matches(c.label), c.matches) << c.pattern << " ~ " << c.label;
  }
  // An empty pattern does not parse.
  EXPECT_FALSE(fw::acl::LabelPattern::parse("").has_value());
}

}  // namespace
