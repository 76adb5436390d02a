/*
 * Answers the framework's own core-module commands from data the application already holds. answer
 * filters by module, builds the "plugin:<module>|<command>" name used in error texts, and passes
 * the call to one helper per module. A helper returns false for a command it does not know, and
 * answer then rejects with the not-implemented text. Window queries read live values through the
 * Window handle, or fixed flags from the window's configured definition. Emits go to every
 * listener through AppHandle::emit, or to a single window's subscriptions through the event bus;
 * settle turns a Result into resolve or reject.
 */
#include "core/builtin_queries.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "core/app_core.hpp"

namespace fw::builtin {
namespace {

// Any plugin name outside these nine makes answer return false, leaving the call to other
// handlers.
constexpr std::array<std::string_view, 9> kCoreModules{"app",       "event", "image",   "menu",  "path",
                                                       "resources", "tray",  "webview", "window"};

std::string full_name(std::string_view plugin, std::string_view command) {
  std::string n = "plugin:";
  n.append(plugin).append("|").append(command);
  return n;
}

// The first configured window with that label wins. nullptr when no definition carries it.
const WindowConfig* window_definition(const AppHandle& app, std::string_view label) {
  for (const WindowConfig& w : app.context().config.windows)
    if (w.label == label) return &w;
  return nullptr;
}

// The window a window command is about: its "label" argument, or the calling window.
std::optional<std::string> target_label(const json& payload, std::string_view caller) {
  if (payload.is_object()) {
    auto it = payload.find("label");
    if (it != payload.end() && !it->is_null()) {
      if (!it->is_string()) return std::nullopt;
      return it->get<std::string>();
    }
  }
  return std::string(caller);
}

// Requires r.value() to convert to json. An error is rejected with its display text.
template <class T>
void settle(const Result<T, Error>& r, const InvokeResolver& resolver) {
  if (r.ok())
    resolver.resolve(r.value());
  else
    resolver.reject(r.error().display());
}

// A void result resolves with JSON null.
void settle(const Result<void, Error>& r, const InvokeResolver& resolver) {
  if (r.ok())
    resolver.resolve(nullptr);
  else
    resolver.reject(r.error().display());
}

// Each branch resolves, then yields true through the comma expression. An unknown command returns
// false so answer rejects it as not implemented.
bool answer_app(const AppHandle& app, std::string_view command, const InvokeResolver& resolver) {
  const Context& ctx = app.context();
  if (command == "version") return resolver.resolve(ctx.package_info.version), true;
  if (command == "name") return resolver.resolve(ctx.package_info.name), true;
  if (command == "identifier") return resolver.resolve(ctx.config.identifier), true;
  if (command == "toolkit_version") return resolver.resolve(std::string(kFrameworkVersion)), true;
  // Not installed from a package the framework knows of.
  if (command == "bundle_type") return resolver.resolve(nullptr), true;
  return false;
}

// get_all_windows takes no target, so it is answered before any label is read.
bool answer_window(const AppHandle& app, std::string_view name, std::string_view command, const json& payload,
                   std::string_view caller, const InvokeResolver& resolver) {
  if (command == "get_all_windows") {
    json labels = json::array();
    for (const Window& w : app.windows()) labels.push_back(w.label());
    resolver.resolve(labels);
    return true;
  }
  // Flags that no command can change while the application runs: as the window was defined.
  static constexpr std::array<std::pair<std::string_view, bool WindowConfig::*>, 6> kFixed{{
      {"is_resizable", &WindowConfig::resizable},
      {"is_decorated", &WindowConfig::decorations},
      {"is_always_on_top", &WindowConfig::always_on_top},
      {"is_closable", &WindowConfig::closable},
      {"is_maximizable", &WindowConfig::maximizable},
      {"is_minimizable", &WindowConfig::minimizable},
  }};
  const bool live = command == "title" || command == "is_visible";
  const auto fixed = std::find_if(kFixed.begin(), kFixed.end(), [&](const auto& f) { return f.first == command; });
  // A command that is neither live nor fixed returns here before the label is checked, so it gets
  // the not-implemented text even with a bad label.
  if (!live && fixed == kFixed.end()) return false;

  const auto label = target_label(payload, caller);
  if (!label) {
    resolver.reject("invalid args `label` for command " + std::string(name) + ": expected a string");
    return true;
  }
  const auto window = app.get_window(*label);
  if (!window) {
    resolver.reject("window not found");
    return true;
  }
  if (command == "title") {
    settle(window->title(), resolver);
  } else if (command == "is_visible") {
    settle(window->is_visible(), resolver);
  } else if (const WindowConfig* def = window_definition(app, *label)) {
    resolver.resolve(def->*(fixed->second));
  } else {
    resolver.reject("window not found");
  }
  return true;
}

// The label and windowLabel of each entry are the same string.
bool answer_webview(const AppHandle& app, std::string_view command, const InvokeResolver& resolver) {
  if (command != "get_all_webviews") return false;
  // Every window carries exactly one web view under its own label.
  json list = json::array();
  for (const Window& w : app.windows()) list.push_back({{"label", w.label()}, {"windowLabel", w.label()}});
  resolver.resolve(list);
  return true;
}

// Delivers `event` to the page subscriptions of the window labelled `label` only.
Result<void, Error> emit_to_label(AppCore& core, std::string_view label, const std::string& event,
                                  const json& payload) {
  if (!is_valid_event_name(event)) return Err{Error{"only alphanumeric, '-', '/', ':', '_' permitted for event names"}};
  const auto w = core.find_window(label);
  if (!w) return {};
  std::string script =
      core.bus.dispatch_script(label, event, payload.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!script.empty()) w->run_script(std::move(script), true);  // events are for the application's own pages only
  return {};
}

// A missing "payload" becomes JSON null. A target of kind "Any" broadcasts exactly like emit, and
// any other kind needs a string target.label.
bool answer_event(const AppHandle& app, std::string_view name, std::string_view command, const json& payload,
                  const InvokeResolver& resolver) {
  if (command != "emit" && command != "emit_to") return false;
  auto bad_args = [&](const std::string& what) {
    resolver.reject("invalid args for command " + std::string(name) + ": " + what);
  };
  if (!payload.is_object()) return bad_args("expected an object"), true;
  const auto ev = payload.find("event");
  if (ev == payload.end() || !ev->is_string()) return bad_args("`event` must be a string"), true;
  const json data = payload.value("payload", json(nullptr));
  if (command == "emit") return settle(app.emit(ev->get<std::string>(), data), resolver), true;

  const auto target = payload.find("target");
  if (target == payload.end() || !target->is_object()) return bad_args("`target` must be an object"), true;
  const std::string kind = target->value("kind", "");
  if (kind == "Any") return settle(app.emit(ev->get<std::string>(), data), resolver), true;
  const auto label = target->find("label");
  if (label == target->end() || !label->is_string()) return bad_args("`target.label` must be a string"), true;
  settle(emit_to_label(*app.core(), label->get<std::string>(), ev->get<std::string>(), data), resolver);
  return true;
}

}  // namespace

bool is_core_module(std::string_view plugin) {
  return std::find(kCoreModules.begin(), kCoreModules.end(), plugin) != kCoreModules.end();
}

std::string not_implemented_text(std::string_view name) {
  return "Command " + std::string(name) + " is granted but not implemented";
}

// listen and unlisten of the event module return false before anything is answered. Every other
// core-module call is answered exactly once here, so true is returned whenever the module is a
// core one.
bool answer(const AppHandle& app, std::string_view caller, std::string_view plugin, std::string_view command,
            const json& payload, const InvokeResolver& resolver) {
  if (!is_core_module(plugin)) return false;
  if (plugin == "event" && (command == "listen" || command == "unlisten")) return false;
  const std::string name = full_name(plugin, command);
  bool answered = false;
  if (plugin == "app")
    answered = answer_app(app, command, resolver);
  else if (plugin == "window")
    answered = answer_window(app, name, command, payload, caller, resolver);
  else if (plugin == "webview")
    answered = answer_webview(app, command, resolver);
  else if (plugin == "event")
    answered = answer_event(app, name, command, payload, resolver);
  if (!answered) resolver.reject(not_implemented_text(name));
  return true;
}

}  // namespace fw::builtin
