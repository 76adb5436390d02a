#pragma once
// The small plugins the program registers: operating-system information, HTTP client, process control,
// notifications and the key-blocking page script.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace pelmark::facilities {

// Injects window.__PELMARK_OS__ with the platform values the pages may read.
fw::PluginSpec os_plugin();
std::string os_info_script(std::string_view version);

fw::PluginSpec http_plugin();
fw::PluginSpec process_plugin();
fw::PluginSpec notification_plugin();

// Key blocking: one bit per group of shortcuts.
enum KeyBlockGroup : std::uint32_t {
  block_find = 0x001,
  block_caret_browsing = 0x002,
  block_devtools = 0x004,
  block_downloads = 0x008,
  block_focus_move = 0x010,
  block_reload = 0x020,
  block_view_source = 0x040,
  block_open_file = 0x080,
  block_print = 0x100,
  block_context_menu = 0x200,
  block_all_groups = 0x3ff,  // every one of the ten groups above
};

// A key as KeyboardEvent.key reports it (compared lower-cased) with its modifiers.
using Shortcut = fw::KeyChord;

struct KeyBlockSettings {
  std::uint32_t flags = 0;
  std::vector<Shortcut> extra_shortcuts;
  std::optional<std::string> origin;  // act only on pages of this origin; none: every page
};

// The shortcuts the flag word blocks, in group order (bit 0 first), then the extra ones.
std::vector<Shortcut> blocked_shortcuts(const KeyBlockSettings& settings);
std::string key_blocking_script(const KeyBlockSettings& settings);
fw::PluginSpec key_blocking_plugin(KeyBlockSettings settings);

}  // namespace pelmark::facilities
