// The installed-application scan and the choice of the exam browser.
#include <gtest/gtest.h>

#include "fake_system.hpp"
#include "sys_metrics/installed_apps.hpp"

using namespace app_lib::sys_metrics;
using oslayer::hkey_current_user;
using oslayer::hkey_local_machine;
using pelmark::testing::FakeSystem;

namespace {

// Gives each app only a name, with empty version and publisher and from_store false, which is
// enough for find_exam_browser.
std::vector<InstalledApp> named(std::initializer_list<const char*> names) {
  std::vector<InstalledApp> apps;
  for (const char* n : names) apps.push_back({n, "", "", false});
  return apps;
}

const char* uninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// With windows_64 false (the default) this is just another key, while with windows_64 true it is
// where reg_open_key redirects 32-bit opens of uninstall.
const char* wow = "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// The key is created even when name is null, so the entry is still enumerated but has no
// DisplayName. Each given text is stored as REG_SZ.
void app(FakeSystem& sys, oslayer::RegKey root, const std::string& base, const std::string& sub, const char* name,
         const char* version = nullptr, const char* publisher = nullptr) {
  std::string key = base + "\\" + sub;
  sys.make_key(root, key);
  if (name) sys.put_text(root, key, "DisplayName", name);
  if (version) sys.put_text(root, key, "DisplayVersion", version);
  if (publisher) sys.put_text(root, key, "Publisher", publisher);
}

}  // namespace

// The cases fix where the chosen name comes from: surrounding blanks are trimmed but case is kept,
// and equal sort keys keep their input order, so the sort must be stable.
TEST(FindExamBrowser, SortAndMatchTable) {
  struct Case {
    const char* name;
    std::vector<InstalledApp> apps;
    bool installed;
    const char* app_name;
  } cases[] = {
      {"plain match", named({"Wexa Secure Browser"}), true, "Wexa Secure Browser"},
      {"blanks around, case kept", named({"  WEXA Browser  "}), true, "WEXA Browser"},
      {"only one word", named({"Wexa Exam Client", "Secure Browser"}), false, ""},
      {"substring test", named({"BrunvexBrowser"}), true, "BrunvexBrowser"},
      {"lower-cased name sorts first", named({"Zeta Wexa Browser", "alpha wexa browser"}), true, "alpha wexa browser"},
      {"leading blank sorts before letters", named({"Alpha Wexa Browser", " Zulu Wexa Browser"}), true,
       "Zulu Wexa Browser"},
      {"equal keys keep discovery order", named({"Wexa Browser", "WEXA BROWSER"}), true, "Wexa Browser"},
      {"equal keys other way round", named({"WEXA BROWSER", "Wexa Browser"}), true, "WEXA BROWSER"},
      {"prefix sorts first", named({"wexa browser pro", "wexa browser"}), true, "wexa browser"},
      {"non-ASCII sorts after ASCII", named({"\xc3\x84 Wexa Browser", "Z Wexa Browser"}), true, "Z Wexa Browser"},
      {"upper-case non-ASCII sorts by its lower case", named({"\xc3\x84 Brunvex Browser", "\xc3\xa5 Brunvex Browser"}),
       true, "\xc3\x84 Brunvex Browser"},
      {"words in other order", named({"Browser for Brunvex"}), true, "Browser for Brunvex"},
      {"no applications", {}, false, ""},
      {"single non-matching", named({"Calculator"}), false, ""},
      {"unicode blanks trimmed", named({"\xc2\xa0Wexa Browser\xe3\x80\x80"}), true, "Wexa Browser"},
  };
  // All cases run in one test, so each failure message carries the case's name.
  for (const auto& c : cases) {
    auto [installed, name] = find_exam_browser(c.apps);
    EXPECT_EQ(installed, c.installed) << c.name;
    EXPECT_EQ(name, c.app_name) << c.name;
  }
}

TEST(ListInstalledApps, RootsInOrderNamesOnceAndEveryKeyClosed) {
  FakeSystem sys;
  // windows_64 stays false here, so the wow path is an ordinary key and its entries are read in
  // addition to the native ones.
  app(sys, hkey_local_machine, uninstall, "{A}", "Wexa Browser", "3.1", "Wexa Ltd");
  app(sys, hkey_local_machine, uninstall, "{B}", nullptr, "1.0", "No Name Inc");  // no DisplayName
  app(sys, hkey_local_machine, uninstall, "{C}", "");                             // empty DisplayName
  app(sys, hkey_local_machine, uninstall, "{D}", "Editor");                       // no version, publisher
  app(sys, hkey_local_machine, wow, "{E}", "Old Tool", "0.9", "Legacy");
  // Same exact name as {A}, so it is left out, while {G}, which differs only in case, is kept:
  // duplicates are matched case-sensitively.
  app(sys, hkey_current_user, uninstall, "{F}", "Wexa Browser", "9.9", "Other");  // taken before
  app(sys, hkey_current_user, uninstall, "{G}", "WEXA BROWSER", "2.0", "Wexa Ltd");
  // The fake fails to enumerate this name with invalid_data, and the expected list shows the scan
  // skipping it and reading on.
  app(sys, hkey_current_user, uninstall, std::string("bad\x01name"), "Unreadable Key");  // name not UTF-16
  // A DWORD DisplayName is dropped. The REG_MULTI_SZ one below comes back with its strings joined
  // by a newline.
  sys.put(hkey_local_machine, std::string(uninstall) + "\\{H}", "DisplayName",
          {oslayer::RegValueType::dword, oslayer::reg_dword_data(5)});  // wrong type
  sys.put(hkey_current_user, std::string(uninstall) + "\\{I}", "DisplayName",
          {oslayer::RegValueType::multi_sz, oslayer::reg_multi_sz_data({"Multi", "Line"})});
  std::vector<oslayer::Package> packages = {
      {"Microsoft.UI.Xaml.2.8", "CN=Microsoft Corporation, O=Microsoft Corporation",
       oslayer::PackageVersion{8, 2, 1, 0}},
      {"Microsoft.UI.Xaml.2.8", "CN=Someone", std::nullopt},  // name already taken by the skipped one
      {"Microsoft.UI.Other", "CN=Someone", std::nullopt},
      {"Microsoft.WindowsCalculator", "CN=Microsoft Corporation", oslayer::PackageVersion{11, 2307, 4, 0}},
      {"Editor", "CN=Dup", std::nullopt},  // taken by the registry entry
      {"", "CN=Empty", std::nullopt},
      {"BrunvexBrowser", "", oslayer::PackageVersion{65535, 0, 0, 1}},
  };
  sys.packages = packages;

  auto apps = list_installed_apps(sys);
  // Converted to tuples so that EXPECT_EQ can compare and print the whole list at once.
  std::vector<std::tuple<std::string, std::string, std::string, bool>> got;
  for (auto& a : apps) got.emplace_back(a.name, a.version, a.publisher, a.from_store);
  // Order: HKLM native, HKLM Wow6432Node, HKCU, then packages. Package versions print as four
  // dotted numbers, e.g. {11, 2307, 4, 0} becomes "11.2307.4.0".
  decltype(got) expected = {
      {"Wexa Browser", "3.1", "Wexa Ltd", false},
      {"Editor", "", "", false},
      {"Old Tool", "0.9", "Legacy", false},
      {"WEXA BROWSER", "2.0", "Wexa Ltd", false},
      {"Multi\nLine", "", "", false},
      {"Microsoft.UI.Other", "", "CN=Someone", true},
      {"Microsoft.WindowsCalculator", "11.2307.4.0", "CN=Microsoft Corporation", true},
      {"BrunvexBrowser", "65535.0.0.1", "", true},
  };
  EXPECT_EQ(got, expected);
  // Every key the scan opened, on the skipping paths too, has been closed.
  EXPECT_EQ(sys.open_keys(), 0);

  auto [installed, name] = find_exam_browser(apps);
  EXPECT_TRUE(installed);
  EXPECT_EQ(name, "BrunvexBrowser");  // "brunvexbrowser" < "wexa browser"
}

// The 32-bit program on 64-bit Windows: each machine root is read in its own view, so a browser
// registered only in the 64-bit view is found and the 32-bit view is not read twice.
TEST(ListInstalledApps, MachineRootsAreReadInTheirOwnViews) {
  // Runs with both program bitnesses, since a native open reaches a different view in each.
  for (bool program_64 : {false, true}) {
    FakeSystem sys;
    sys.windows_64 = true;
    sys.program_64 = program_64;
    // With windows_64 set, the uninstall path is the 64-bit view itself, and opens of it that
    // resolve to the 32-bit view are sent to the wow path.
    app(sys, hkey_local_machine, uninstall, "{A}", "Wexa Browser");  // the 64-bit view
    app(sys, hkey_local_machine, wow, "{B}", "Old Tool");            // the 32-bit view
    app(sys, hkey_current_user, uninstall, "{C}", "Editor");
    std::vector<std::string> names;
    for (auto& a : list_installed_apps(sys)) names.push_back(a.name);
    // Each name appears once and in the same place for both bitnesses, which holds only if each
    // machine root is opened in an explicit view rather than the native one.
    EXPECT_EQ(names, (std::vector<std::string>{"Wexa Browser", "Old Tool", "Editor"})) << program_64;
    EXPECT_EQ(find_exam_browser(list_installed_apps(sys)), std::make_pair(true, std::string("Wexa Browser")));
    EXPECT_EQ(sys.open_keys(), 0);
  }
}

TEST(ListInstalledApps, NothingInstalledOrPackageManagerMissing) {
  // Opening the uninstall keys fails with file_not_found and find_packages with
  // class_not_registered; both must give an empty list, not an error.
  FakeSystem sys;  // no Uninstall keys, package manager not registered
  EXPECT_TRUE(list_installed_apps(sys).empty());
  EXPECT_EQ(find_exam_browser(list_installed_apps(sys)), std::make_pair(false, std::string()));
  app(sys, hkey_current_user, uninstall, "x", "Wexa Browser");
  auto apps = list_installed_apps(sys);
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_FALSE(apps[0].from_store);
}
