// A small application on the framework with placeholder pages, driven by the window tests: it prints
// what happens ("EVENT", "RUN", "REPORT" lines) and takes orders on standard input.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "demo_windows.hpp"
#include "framework/app.hpp"
#include "framework/log.hpp"
#include "framework/memory_assets.hpp"
#include "framework/runtime.hpp"

namespace {

// The stdin thread sets this through the "block-close" order and the loop thread reads it in the
// window event handler; it is atomic because these two threads share it.
std::atomic<bool> block_close{false};

// Each line is flushed at once so that a test reading a pipe sees it without waiting for the
// buffer to fill.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Focused has a name here, but the window event handler returns before it prints Focused events;
// any kind not listed prints as "Other".
const char* kind_name(fw::WindowEvent::Kind k) {
  switch (k) {
    case fw::WindowEvent::Kind::CloseRequested: return "CloseRequested";
    case fw::WindowEvent::Kind::Destroyed: return "Destroyed";
    case fw::WindowEvent::Kind::Focused: return "Focused";
    default: return "Other";
  }
}

const char* kind_name(fw::RunEvent::Kind k) {
  switch (k) {
    case fw::RunEvent::Kind::Ready: return "Ready";
    case fw::RunEvent::Kind::ExitRequested: return "ExitRequested";
    case fw::RunEvent::Kind::Exit: return "Exit";
    default: return "Other";
  }
}

// Each entry of the folder (not recursed) is stored under "/" plus its file name, read in binary
// mode so the bytes are kept as they are; a page "splash.html" thus answers "/splash".
std::shared_ptr<fw::MemoryAssets> load_pages(const std::filesystem::path& dir) {
  auto assets = std::make_shared<fw::MemoryAssets>();
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    assets->insert("/" + e.path().filename().string(), ss.str());
  }
  return assets;
}

// Returns false for a name it does not know, which leaves the command unhandled by this handler.
// The label is "?" when the message carries no webview.
bool commands(fw::Invoke& inv) {
  const std::string& name = inv.message.command;
  const std::string label = inv.message.webview ? inv.message.webview->label() : "?";
  auto& r = inv.resolver;
  if (name == "echo" || name == "seq") {
    // "seq" answers only the payload's "n" field, and "echo" answers the whole payload.
    r.resolve(name == "seq" ? inv.message.payload["n"] : inv.message.payload);
  } else if (name == "fail") {
    r.reject("a failure with \"quotes\"\nand a line break");
  } else if (name == "twice") {
    // This answers twice; the routing tests expect only the first answer of a call to reach the
    // page.
    r.resolve("first");
    r.resolve("second");
  } else if (name == "drop") {
    // Taken, never answered.
  } else if (name == "painted") {
    // Prints the payload's "at" value as JSON text so the test can read the time of drawing.
    say("PAINTED " + label + " " + inv.message.payload["at"].dump());
    r.resolve(nullptr);
  } else if (name == "report") {
    say("REPORT " + label + " " + inv.message.payload.dump());
    r.resolve(nullptr);
  } else if (name == "emit") {
    // Emitted from a worker thread, as the program's own tasks do.
    fw::rt::spawn([app = inv.app, payload = inv.message.payload, r] {
      auto res = app.emit(payload["event"].get<std::string>(), payload["payload"]);
      if (res)
        r.resolve(nullptr);
      else
        r.reject(res.error().display());
    });
  } else {
    return false;
  }
  return true;
}

// Orders from the test, one a line; window operations are made from this (non-loop) thread.
void read_orders(fw::AppHandle app) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string order, arg;
    // Only the first two words are read; any further words are ignored, except by "eval", which
    // takes the raw line.
    words >> order >> arg;
    if (order == "handover") {
      // The splash window is closed first and the result of that close is not reported. Only the
      // main window's show result is printed.
      if (auto s = app.get_window("splashscreen")) (void)s->close();
      if (auto m = app.get_window("main")) {
        auto res = m->show();
        say(std::string("SHOWN main ") + (res ? "ok" : res.error().display()));
      }
    } else if (order == "eval") {
      // the rest of the line is a script for the main window's page
      if (auto m = app.get_window("main")) m->eval(line.substr(line.find(' ') + 1));
    } else if (order == "navigate") {
      // The address is encoded as a JSON string, so quotes or backslashes in it become a valid
      // script string literal.
      if (auto m = app.get_window("main")) m->eval("location.href = " + fw::json(arg).dump());
    } else if (order == "block-close") {
      // Any argument other than "on", including none, turns the blocking off.
      block_close = arg == "on";
      say("BLOCK " + arg);
    } else if (order == "close") {
      // An unknown label prints nothing for "close", whereas "visible" below prints "gone".
      if (auto w = app.get_window(arg)) {
        auto res = w->close();
        say("CLOSE " + arg + " " + (res ? "ok" : res.error().display()));
      }
    } else if (order == "visible") {
      if (auto w = app.get_window(arg)) {
        auto v = w->is_visible();
        say("VISIBLE " + arg + " " + (v ? (v.value() ? "true" : "false") : v.error().display()));
      } else {
        say("VISIBLE " + arg + " gone");
      }
    } else if (order == "exit") {
      app.exit(std::stoi(arg));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The pages folder defaults to "pages", relative to the working directory.
  std::filesystem::path pages = argc > 1 ? argv[1] : "pages";
  const bool fail_setup = argc > 2 && std::string(argv[2]) == "--fail-setup";
  // The framework's warnings and errors, for the test to read.
  fw::set_log_sink([](fw::LogLevel level, std::string_view, std::string_view message) {
    // Both the warn and error levels pass this filter and are printed; any other level is dropped.
    if (level <= fw::LogLevel::Warn)
      say(std::string("LOG ") + (level == fw::LogLevel::Error ? "error " : "warn ") + std::string(message));
  });
  try {
    fw::Context ctx;
    ctx.config.product_name = "fw-demo";
    ctx.config.identifier = "dev.pelmark.fw-demo";
    ctx.config.windows = fw_demo::demo_windows("FW");
    ctx.assets = load_pages(pages);

    fw::Builder builder;
    fw::PluginSpec demo;
    demo.name = "demo";
    // The plugin answers only "hello"; the routing tests show that a page reaches it as
    // "plugin:demo|hello" and only with an access grant.
    demo.on_command = [](const std::string& cmd, fw::Invoke& inv) {
      if (cmd != "hello") return false;
      inv.resolver.resolve("hello from the plugin");
      return true;
    };
    builder.plugin(demo)
        .setup([fail_setup](const fw::AppHandle& app) -> fw::Result<void, fw::Error> {
          // The forced error makes the setup hook fail; the routing tests expect this to surface
          // as a Panic with the text "Failed to setup app: " plus this message.
          if (fail_setup) return fw::Err{fw::Error{"forced set-up failure"}};
          say("SETUP windows=" + std::to_string(app.windows().size()));
          // The order reader starts only once setup runs, so the windows it looks up already
          // exist.
          std::thread(read_orders, app).detach();
          return {};
        })
        .on_window_event([](const fw::Window& w, const fw::WindowEvent& e) {
          if (e.kind == fw::WindowEvent::Kind::Focused) return;
          say("EVENT " + w.label() + " " + kind_name(e.kind));
          // The close is prevented only while blocking is on and the event carries a close
          // request.
          if (e.kind == fw::WindowEvent::Kind::CloseRequested && block_close && e.close_request)
            (void)e.close_request->prevent_close();
        })
        .invoke_handler(commands);
    auto app = builder.build(std::move(ctx));
    if (!app) {
      std::fprintf(stderr, "build failed: %s\n", app.error().display().c_str());
      // 101 is also the code for a caught exception, so the test can tell a failed start from the
      // exit codes it asks for itself.
      return 101;
    }
    app.value().run([](const fw::AppHandle&, const fw::RunEvent& e) {
      // The exit code is appended only when the event carries one.
      say(std::string("RUN ") + kind_name(e.kind) + (e.exit_code ? " " + std::to_string(*e.exit_code) : ""));
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::fflush(stderr);
    // std::_Exit runs no static destructors or exit handlers and does not flush streams, which is
    // why stderr is flushed on the line before.
    std::_Exit(101);
  }
}
