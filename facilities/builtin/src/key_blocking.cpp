/*
 * Builds, from the flag word, the list of blocked shortcuts and turns it into a page script that
 * cancels matching key presses. It also packages that script and the same list into a plugin spec.
 * groups() fixes the order of the shortcuts: blocked_shortcuts() walks it, and both the script and
 * the spec's blocked_keys come from that one list. The context-menu bit has no entry in the table;
 * the script and the spec handle it on their own.
 */
#include <utility>

#include "facilities/builtin.hpp"
#include "framework/json.hpp"

namespace pelmark::facilities {
namespace {

struct Group {
  std::uint32_t bit;
  std::vector<Shortcut> shortcuts;
};

// Each helper fills the key and the leading modifier fields it needs; any field after the last one
// given keeps its default.
Shortcut key(std::string k) { return {std::move(k)}; }
Shortcut ctrl(std::string k) { return {std::move(k), false, true}; }
Shortcut shift(std::string k) { return {std::move(k), false, false, false, true}; }
Shortcut ctrl_shift(std::string k) { return {std::move(k), false, true, false, true}; }

// Built once on first call, in bit order. Every flag except block_context_menu has an entry, so
// that bit adds no shortcuts here.
const std::vector<Group>& groups() {
  static const std::vector<Group> g = {
      {block_find, {key("F3"), ctrl("f"), ctrl("g"), ctrl_shift("g")}},
      {block_caret_browsing, {key("F7")}},
      {block_devtools, {ctrl_shift("i")}},
      {block_downloads, {ctrl("j")}},
      {block_focus_move, {shift("Tab")}},
      {block_reload, {key("F5"), ctrl("F5"), shift("F5"), ctrl("r"), ctrl_shift("r")}},
      {block_view_source, {ctrl("u")}},
      {block_open_file, {ctrl("o")}},
      {block_print, {ctrl("p"), ctrl_shift("p")}},
  };
  return g;
}

}  // namespace

std::vector<Shortcut> blocked_shortcuts(const KeyBlockSettings& settings) {
  std::vector<Shortcut> out;
  // A set bit copies its whole group. Duplicates within or across groups and extras are kept as
  // they are.
  for (const auto& g : groups())
    if (settings.flags & g.bit) out.insert(out.end(), g.shortcuts.begin(), g.shortcuts.end());
  out.insert(out.end(), settings.extra_shortcuts.begin(), settings.extra_shortcuts.end());
  return out;
}

std::string key_blocking_script(const KeyBlockSettings& settings) {
  fw::json list = fw::json::array();
  for (const auto& s : blocked_shortcuts(settings))
    list.push_back({{"key", s.key}, {"alt", s.alt}, {"ctrl", s.ctrl}, {"meta", s.meta}, {"shift", s.shift}});
  std::string js = "(function () {\n";
  // The origin is JSON-encoded so that quotes or backslashes in it still form a valid script
  // string; null lets the script act on every page.
  js += "  var origin = " + (settings.origin ? fw::json(*settings.origin).dump() : std::string("null")) + ";\n";
  js += "  if (origin !== null && window.location.origin !== origin) return;\n";
  js += "  var shortcuts = " + list.dump() + ";\n";
  // One capture-phase keydown listener per shortcut. The key is compared lower-cased and every
  // modifier must match exactly, so ctrl("f") does not block Ctrl+Shift+F.
  js += R"JS(  shortcuts.forEach(function (s) {
    var wanted = s.key.toLowerCase();
    window.addEventListener("keydown", function (e) {
      if (String(e.key || "").toLowerCase() === wanted && e.altKey === s.alt && e.ctrlKey === s.ctrl &&
          e.metaKey === s.meta && e.shiftKey === s.shift) {
        e.preventDefault();
      }
    }, true);
  });
)JS";
  if (settings.flags & block_context_menu)
    js += "  window.addEventListener(\"contextmenu\", function (e) { e.preventDefault(); }, true);\n";
  js += "})();\n";
  return js;
}

fw::PluginSpec key_blocking_plugin(KeyBlockSettings settings) {
  fw::PluginSpec spec;
  spec.name = "key-block";
  spec.init_scripts.push_back(key_blocking_script(settings));
  // The same shortcuts for the web view's own handling, where it acts before the page could cancel.
  spec.blocked_keys = blocked_shortcuts(settings);
  spec.blocks_context_menu = (settings.flags & block_context_menu) != 0;
  return spec;
}

}  // namespace pelmark::facilities
