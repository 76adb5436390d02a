// The permission catalogue: manifests, their permissions and default sets.
#include <gtest/gtest.h>

#include <algorithm>

#include "app_settings/settings.hpp"

namespace {
using pelmark::settings::permission_catalogue;

// Keys in the catalogue's iteration order, so comparing them with a literal list checks order as
// well as content.
std::vector<std::string> keys_of(const fw::acl::PermissionCatalogue& c) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : c) keys.push_back(k);
  return keys;
}

// Permission identifiers of one manifest in iteration order, used to check where entries sit.
std::vector<std::string> permission_ids(const fw::acl::PermissionManifest& m) {
  std::vector<std::string> ids;
  for (const auto& [k, _] : m.permissions) ids.push_back(k);
  return ids;
}

// Core modules appear under the core: prefix and plugins under plain names; the expected list is
// in sorted key order.
TEST(Catalogue, HoldsNineteenManifestsInKeyOrder) {
  EXPECT_EQ(keys_of(permission_catalogue()),
            (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                                      "core:resources", "core:tray", "core:webview", "core:window", "global-shortcut",
                                      "http", "log", "notification", "os", "process", "shell", "store", "updater"}));
}

// Per manifest: the number of permissions and the number of default-set members.
TEST(Catalogue, ManifestSizes) {
  const struct {
    const char* key;
    std::size_t permissions;
    std::size_t default_members;
  } cases[] = {
      {"core", 0, 9},
      {"core:app", 28, 7},
      {"core:event", 8, 4},
      {"core:image", 10, 5},
      {"core:menu", 44, 22},
      {"core:path", 16, 8},
      {"core:resources", 2, 1},
      {"core:tray", 22, 11},
      {"core:webview", 36, 4},
      {"core:window", 152, 26},
      {"global-shortcut", 10, 0},
      {"http", 10, 5},
      {"log", 2, 1},
      {"notification", 32, 16},
      {"os", 16, 7},
      {"process", 4, 2},
      {"shell", 10, 1},
      {"store", 28, 14},
      {"updater", 8, 4},
  };
  const auto c = permission_catalogue();
  std::size_t core_permissions = 0, plugin_permissions = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key);
    const auto& m = c.at(tc.key);
    EXPECT_EQ(m.permissions.size(), tc.permissions);
    ASSERT_TRUE(m.default_permission.has_value());
    EXPECT_EQ(m.default_permission->permissions.size(), tc.default_members);
    (std::string_view(tc.key).starts_with("core") ? core_permissions : plugin_permissions) += m.permissions.size();
  }
  // The ten keys starting with core (core itself has 0) add up to 0+28+8+10+44+16+2+22+36+152 =
  // 318. The plugins add up to 120.
  EXPECT_EQ(core_permissions, 318u);
  // Each command has one allow- and one deny- permission, so 318 permissions mean 159 commands.
  EXPECT_EQ(core_permissions / 2, 159u);  // one allow and one deny per command
  EXPECT_EQ(plugin_permissions, 120u);
}

// Each permission names exactly one command on its own side. Its id is allow- or deny- plus the
// command with underscores turned into hyphens, so command emit_to gives allow-emit-to. Every
// allow- id also comes before any deny- id in iteration order.
TEST(Catalogue, EveryPermissionFollowsThePattern) {
  for (const auto& [key, m] : permission_catalogue()) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(m.permission_sets.empty());
    EXPECT_FALSE(m.global_scope_schema.has_value());
    EXPECT_EQ(m.default_permission->identifier, "default");
    EXPECT_EQ(m.default_permission->description, "");
    bool seen_deny = false;
    for (const auto& [id, p] : m.permissions) {
      SCOPED_TRACE(id);
      EXPECT_EQ(p.identifier, id);
      EXPECT_FALSE(p.description || p.version || p.scope_allow || p.scope_deny || p.platforms);
      const bool allow = id.starts_with("allow-");
      ASSERT_TRUE(allow || id.starts_with("deny-"));
      EXPECT_FALSE(allow && seen_deny) << "an allow- permission after a deny- one";
      seen_deny = seen_deny || !allow;
      const auto& named = allow ? p.allow : p.deny;
      EXPECT_TRUE((allow ? p.deny : p.allow).empty());
      ASSERT_EQ(named.size(), 1u);
      std::string h = named[0];
      std::replace(h.begin(), h.end(), '_', '-');
      EXPECT_EQ(id, (allow ? "allow-" : "deny-") + h);
      // Its counterpart exists.
      EXPECT_TRUE(m.permissions.contains((allow ? "deny-" : "allow-") + h));
    }
  }
}

// Outside core, a default set lists only allow- permissions that exist in its own manifest.
TEST(Catalogue, DefaultSetsNameAllowPermissionsOfTheirOwnManifest) {
  const auto c = permission_catalogue();
  for (const auto& [key, m] : c) {
    if (key == "core") continue;
    for (const auto& member : m.default_permission->permissions) {
      SCOPED_TRACE(key + " " + member);
      EXPECT_TRUE(member.starts_with("allow-"));
      EXPECT_TRUE(m.permissions.contains(member));
    }
  }
  // The core set refers to the default sets of the nine modules.
  for (const auto& ref : c.at("core").default_permission->permissions) {
    // Members of the core default set look like core:path:default. Stripping the 8-character
    // ":default" suffix must leave an existing manifest key.
    ASSERT_TRUE(ref.ends_with(":default")) << ref;
    EXPECT_TRUE(c.contains(ref.substr(0, ref.size() - 8))) << ref;
  }
}

// Default sets keep their stored order, while the permission maps iterate in key order.
TEST(Catalogue, StoredOrdersAndKeyOrders) {
  const auto c = permission_catalogue();
  const auto& core_set = c.at("core").default_permission->permissions;
  EXPECT_EQ(core_set.front(), "core:path:default");
  EXPECT_EQ(core_set.back(), "core:tray:default");
  EXPECT_EQ(c.at("core:event").default_permission->permissions,
            (std::vector<std::string>{"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));
  EXPECT_EQ(c.at("core:resources").default_permission->permissions, (std::vector<std::string>{"allow-close"}));

  const auto webview = permission_ids(c.at("core:webview"));
  const auto last_allow = std::find(webview.begin(), webview.end(), "allow-webview-size");
  ASSERT_NE(last_allow, webview.end());
  ASSERT_NE(last_allow + 1, webview.end());
  // The last allow- id is followed directly by the first deny- id.
  EXPECT_EQ(*(last_allow + 1), "deny-clear-all-browsing-data");

  const auto menu = permission_ids(c.at("core:menu"));
  const auto at = [&](const char* id) { return std::find(menu.begin(), menu.end(), id) - menu.begin(); };
  // Key order is byte order: help comes before window ('h' < 'w'), and window-menu comes before
  // windows-menu because '-' sorts before 's'.
  EXPECT_LT(at("allow-set-as-help-menu-for-nsapp"), at("allow-set-as-window-menu"));
  EXPECT_LT(at("allow-set-as-window-menu"), at("allow-set-as-windows-menu-for-nsapp"));
  // Also confirms the last id was found, since a missing id would give the size.
  EXPECT_LT(at("allow-set-as-windows-menu-for-nsapp"), static_cast<std::ptrdiff_t>(menu.size()));

  // allow-close of the window module is in no default set; that of the resources module is.
  const auto& window_set = c.at("core:window").default_permission->permissions;
  EXPECT_EQ(std::count(window_set.begin(), window_set.end(), "allow-close"), 0);
  EXPECT_TRUE(c.at("core:window").permissions.contains("allow-close"));

  // Identifiers are unique per manifest only.
  for (const char* m : {"core:image", "core:menu", "core:tray"}) EXPECT_TRUE(c.at(m).permissions.contains("allow-new"));
  // Nothing is limited to a platform.
  EXPECT_TRUE(c.at("core:app").permissions.contains("deny-set-dock-visibility"));
  EXPECT_TRUE(c.at("core:menu").permissions.contains("allow-set-as-windows-menu-for-nsapp"));
}

TEST(Catalogue, PluginDefaultSetsInStoredOrder) {
  const auto c = permission_catalogue();
  // A default set may be empty.
  EXPECT_TRUE(c.at("global-shortcut").default_permission->permissions.empty());
  const auto& os = c.at("os").default_permission->permissions;
  // The os default set leaves out allow-hostname while still holding seven members.
  EXPECT_EQ(std::count(os.begin(), os.end(), "allow-hostname"), 0);
  EXPECT_EQ(os.size(), 7u);
  EXPECT_EQ(c.at("http").default_permission->permissions,
            (std::vector<std::string>{"allow-fetch", "allow-fetch-cancel", "allow-fetch-send", "allow-fetch-read-body",
                                      "allow-fetch-cancel-body"}));
  EXPECT_EQ(c.at("store").default_permission->permissions.front(), "allow-load");
  EXPECT_EQ(c.at("store").default_permission->permissions.back(), "allow-save");
  EXPECT_EQ(c.at("shell").default_permission->permissions, (std::vector<std::string>{"allow-open"}));
}

}  // namespace
