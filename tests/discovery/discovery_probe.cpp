// The program's discovery path without windows: the real setup hook (logging, dns_channel, the
// forwarder), then `start_search_for_server` through the dispatcher, N times one after the other, each
// waiting for its "dns::query" event. Prints every command answer ("answer: ok|err <JSON>") and every
// event payload ("event: <JSON>", serialised strictly, so a payload that is not UTF-8 cannot pass).
// Exit code 0 when every search produced an event, 1 otherwise.
//
//   discovery_probe [SEARCHES]        (default 2; the log goes to $XDG_DATA_HOME)
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/app_core.hpp"
#include "lib/app_state.hpp"
#include "lib/shell.hpp"

namespace {

std::mutex m;
std::condition_variable changed;
int events = 0;
int answers = 0;

void print(const std::string& line) {
  std::lock_guard l(m);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int searches = argc > 1 ? std::atoi(argv[1]) : 2;
  auto core = std::make_shared<fw::AppCore>();
  core->states.manage<app_lib::AppState>();
  core->states.manage<app_lib::InitState>();
  fw::AppHandle app = core->handle();
  app.listen("dns::query", [](const fw::json& payload) {
    std::string text;
    try {
      text = payload.dump();
    } catch (const std::exception& e) {
      text = std::string("<not serialisable: ") + e.what() + ">";
    }
    print("event: " + text);
    std::lock_guard l(m);
    ++events;
    changed.notify_all();
  });
  if (auto r = app_lib::setup_app(app); !r.ok()) {
    std::fprintf(stderr, "setup failed: %s\n", r.error().display().c_str());
    return 2;
  }
  for (int i = 1; i <= searches; ++i) {
    fw::Invoke invoke{fw::InvokeMessage{std::nullopt, "start_search_for_server", fw::json::object(), {}},
                      fw::InvokeResolver([](bool ok, std::string text) {
                        print(std::string("answer: ") + (ok ? "ok " : "err ") + text);
                        std::lock_guard l(m);
                        ++answers;
                        changed.notify_all();
                      }),
                      app};
    if (!app_lib::dispatch_command(invoke)) {
      std::fprintf(stderr, "start_search_for_server was not taken\n");
      return 2;
    }
    std::unique_lock l(m);
    // The search window is 30 s; a little more for the event to arrive.
    if (!changed.wait_for(l, std::chrono::seconds(40), [&] { return answers >= i && events >= i; })) {
      std::fprintf(stderr, "search %d: no event\n", i);
      return 1;
    }
  }
  std::fflush(stdout);
  std::_Exit(0);  // the forwarder waits on its channel for good
}
