/*
 * Declares the "store" plugin, whose setup does nothing and whose command handler claims no
 * command.
 */
#include "store/plugin.hpp"

namespace pelmark::store {

fw::PluginSpec plugin() {
  fw::PluginSpec spec;
  spec.name = "store";
  spec.setup = [](const fw::AppHandle&) -> fw::Result<void, fw::Error> { return {}; };
  spec.on_command = [](const std::string&, fw::Invoke&) { return false; };
  return spec;
}

}  // namespace pelmark::store
