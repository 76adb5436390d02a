// How an application ends while its worker threads still run, on either backend (driven by
// exit_test.py): workers keep throwing and catching exceptions while the program exits with code 7; a
// static object's destructor tells whether it ran while a worker still ran; after the loop has ended,
// a worker asks the loop for a window's title and must get an answer (an error), not wait for ever.
// On Windows a worker then holds the loader lock, as a thread does while it starts, ends or loads a
// library: an end that goes through process shutdown, which takes that lock, never comes. The probe's
// own failures end the way the program ends (fw::end_process), so that they are reported, not stuck;
// each of its waits has a limit and a message of its own. Its threads are detached from their start
// (oslayer::start_detached): the thread that asks for the title may return before a std::thread of it
// is detached, and the thread started next, the one meant to take the loader lock, then ended on
// Windows without running (see oslayer/thread.hpp).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "framework/app.hpp"
#include "framework/memory_assets.hpp"
#include "framework/process_end.hpp"
#include "oslayer/thread.hpp"
#ifdef _WIN32
#include <windows.h>

#include "fake_webview2.hpp"
#include "win/loader.hpp"
#endif

namespace {

constexpr int kWorkers = 4;
constexpr int kExitCode = 7;
std::atomic<int> running{0};
// Each wait of the probe ends within this; a round that passes waits milliseconds.
constexpr auto kWaitLimit = std::chrono::seconds(20);

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Whether `done` answered true within kWaitLimit.
template <typename Done>
bool wait_until(Done done) {
  const auto end = std::chrono::steady_clock::now() + kWaitLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Exit handlers and static destructors run while the workers still run: report it and end at once.
struct EndWatch {
  ~EndWatch() {
    if (running.load() > 0) {
      say("a static destructor ran while a worker ran");
      fw::end_process(3);
    }
  }
} end_watch;

void throw_for_ever() {
  ++running;
  for (unsigned long n = 0;; ++n) {
    try {
      throw std::runtime_error("worker " + std::to_string(n));
    } catch (const std::runtime_error&) {
    }
  }
}

#ifdef _WIN32
// Starts a worker that takes the loader lock and keeps it; returns once it holds it.
void hold_loader_lock() {
  using LockLoaderLock = LONG(NTAPI*)(ULONG flags, ULONG * state, ULONG_PTR * cookie);
  auto lock = reinterpret_cast<LockLoaderLock>(
      reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "LdrLockLoaderLock")));
  if (lock == nullptr) {
    say("no LdrLockLoaderLock");
    fw::end_process(6);
  }
  static std::atomic<int> held{0};  // 1: held, -1: refused
  oslayer::start_detached([lock] {
    ULONG_PTR cookie = 0;
    held = lock(0, nullptr, &cookie) == 0 ? 1 : -1;
    for (;;) ::Sleep(INFINITE);
  });
  if (!wait_until([] { return held.load() != 0; })) {
    say("no worker took the loader lock");
    fw::end_process(9);
  }
  if (held.load() < 0) {
    say("the loader lock was refused");
    fw::end_process(6);
  }
  say("a worker holds the loader lock");
}
#endif

}  // namespace

int main() {
#ifdef _WIN32
  fw::win::set_environment_factory(&wv2fake::create_environment);
#endif
  auto assets = std::make_shared<fw::MemoryAssets>();
  assets->insert("/index.html", "<!doctype html><title>exit</title>");
  fw::Context ctx;
  ctx.config.product_name = "exit-probe";
  ctx.config.identifier = "dev.pelmark.exit-probe";
  fw::WindowConfig main_w;
  main_w.label = "main";
  main_w.title = "Exit probe";
  main_w.url = "index.html";
  main_w.width = 400;
  main_w.height = 300;
  main_w.visible = false;
  ctx.config.windows = {main_w};
  ctx.assets = assets;

  fw::Builder builder;
  auto app = builder.build(std::move(ctx));
  if (!app) {
    say("build failed: " + app.error().display());
    return 1;
  }
  app.value().run([](const fw::AppHandle& handle, const fw::RunEvent& e) {
    if (e.kind == fw::RunEvent::Kind::Ready) {
      for (int i = 0; i < kWorkers; ++i) oslayer::start_detached(throw_for_ever);
      if (!wait_until([] { return running.load() == kWorkers; })) {
        say("the workers did not start");
        fw::end_process(8);
      }
      say("workers running");
      handle.exit(kExitCode);
    } else if (e.kind == fw::RunEvent::Kind::Exit) {
      auto window = handle.get_window("main");
      if (!window) {
        say("no main window at exit");
        fw::end_process(5);
      }
      auto answer = std::make_shared<std::promise<std::string>>();
      auto got = answer->get_future();
      oslayer::start_detached([w = *window, answer] {
        auto title = w.title();
        answer->set_value(title ? "the title " + title.value() : title.error().display());
      });
      if (got.wait_for(kWaitLimit) != std::future_status::ready) {
        say("after the loop: no answer");
        fw::end_process(4);
      }
      say("after the loop: " + got.get());
#ifdef _WIN32
      hold_loader_lock();
#endif
    }
  });
}
