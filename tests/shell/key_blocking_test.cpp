/*
 * Checks the built-in key blocking in two ways. One test checks the shortcut list
 * blocked_shortcuts gives for all groups. The other runs the script from key_blocking_script in
 * node and checks that it cancels exactly those key presses plus the context menu. That second
 * test needs node on the PATH and POSIX popen.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "facilities/builtin.hpp"

using pelmark::facilities::KeyBlockSettings;

TEST(KeyBlocking, AllTenGroupsInOrder) {
  auto list = pelmark::facilities::blocked_shortcuts({pelmark::facilities::block_all_groups, {}, std::nullopt});
  std::string keys;
  // Each shortcut is written as C- for Ctrl, S- for Shift, then the key, followed by a space, so
  // the expected string ends in a space.
  for (const auto& s : list) keys += std::string(s.ctrl ? "C-" : "") + (s.shift ? "S-" : "") + s.key + " ";
  EXPECT_EQ(keys, "F3 C-f C-g C-S-g F7 C-S-i C-j S-Tab F5 C-F5 S-F5 C-r C-S-r C-u C-o C-p C-S-p ");
  EXPECT_TRUE(pelmark::facilities::blocked_shortcuts({0x200, {}, std::nullopt}).empty());
}

// Runs the generated script in node against a small window stand-in and reports which key events had
// their default action cancelled.
TEST(KeyBlocking, ScriptCancelsExactlyTheListedShortcuts) {
  std::string script =
      pelmark::facilities::key_blocking_script({pelmark::facilities::block_all_groups, {}, std::nullopt});
  std::string path = ::testing::TempDir() + "/keyblock.js";
  std::ofstream(path) << R"JS(
const handlers = {};
global.window = { location: { origin: "app://localhost" },
  addEventListener(type, fn) { (handlers[type] = handlers[type] || []).push(fn); } };
)JS" << script << R"JS(
function fire(type, props) {
  let cancelled = false;
  const e = Object.assign({ altKey: false, ctrlKey: false, metaKey: false, shiftKey: false,
                            preventDefault() { cancelled = true; } }, props);
  (handlers[type] || []).forEach(h => h(e));
  return cancelled;
}
const cases = [
  [{ key: "F5" }, true], [{ key: "F" , ctrlKey: true }, true], [{ key: "r", ctrlKey: true, shiftKey: true }, true],
  [{ key: "I", ctrlKey: true, shiftKey: true }, true], [{ key: "Tab", shiftKey: true }, true],
  [{ key: "Tab" }, false], [{ key: "f" }, false], [{ key: "f", ctrlKey: true, altKey: true }, false],
  [{ key: "i", ctrlKey: true }, false], [{ key: "F5", altKey: true }, false], [{ key: "p", metaKey: true }, false],
  [{ key: "a", ctrlKey: true }, false],
];
let bad = 0;
for (const [ev, want] of cases) {
  if (fire("keydown", ev) !== want) { console.log("wrong for", JSON.stringify(ev)); bad++; }
}
if (!fire("contextmenu", {})) { console.log("context menu not cancelled"); bad++; }
process.exit(bad);
)JS";
  // Standard error is merged into the captured output, so node's own errors show when the test
  // fails.
  std::string cmd = "node " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  std::string out;
  while (fgets(buf, sizeof buf, p)) out += buf;
  // The script exits with the number of wrong rows, so pclose gives 0 only when every row and the
  // context menu behaved as expected.
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << out;
}
