#include "commands/commands.hpp"
#include "facilities/builtin.hpp"
#include "framework/runtime.hpp"
#include "lib/app_state.hpp"
#include "lib/shell.hpp"
#include "log/plugin.hpp"

namespace app_lib {

pelmark::log::Settings log_settings() {
  pelmark::log::Settings settings;
  settings.max_level = pelmark::log::Level::Info;
  settings.max_file_size = 40000;
  return settings;
}

fw::Result<void, fw::Error> setup_app(const fw::AppHandle& app) {
  if (auto r = app.plugin(pelmark::log::plugin(log_settings())); !r.ok()) return r;
  if (auto r = app.plugin(pelmark::facilities::notification_plugin()); !r.ok()) return r;

  auto [sender, receiver] = fw::unbounded_channel<DnsTrigger>();
  auto& state = app.state<AppState>();
  {
    auto slot = state.server_sender->write();
    if (slot.ok()) *slot = sender;
  }
  fw::rt::spawn_blocking_detached([receiver = std::make_shared<fw::Receiver<DnsTrigger>>(std::move(receiver)),
                                   handle = app]() mutable { dns_event_forwarder(std::move(*receiver), handle); });

  // The summary page's "Confirm & Exit": the main window closes as when its user closes it, which
  // ends the program. Closed from a worker, so the page's emit call is answered first.
  app.listen("app::exit", [core = std::weak_ptr<fw::AppCore>(app.core())](const fw::json&) {
    fw::rt::spawn([core] {
      if (auto c = core.lock())
        if (auto main = fw::AppHandle(c).get_window("main")) (void)main->close();
    });
  });
  return {};
}

}  // namespace app_lib
