// The GTK event loop: work posted to it from any thread, and its end.
#include "gtk/loop.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include "core/app_core.hpp"
#include "gtk/backend.hpp"

namespace fw {
namespace {

struct LoopState {
  std::thread::id loop_thread;
  std::atomic<bool> initialised{false};
  std::weak_ptr<AppCore> core;
};

LoopState& state() {
  static auto* s = new LoopState();  // lives until the process ends
  return *s;
}

// Work posted to the loop and not yet run. Once the loop has ended, what is still queued is dropped
// and later work is dropped at once: a caller waiting for its result (run_on_loop) learns that it
// never runs instead of waiting for ever.
struct Posted {
  std::mutex m;
  std::vector<std::function<void()>*> queued;
  bool ended = false;
};

Posted& posted() {
  static auto* p = new Posted();  // lives until the process ends
  return *p;
}

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  {
    Posted& p = posted();
    std::lock_guard l(p.m);
    std::erase(p.queued, fn);
  }
  try {
    (*fn)();
  } catch (...) {
    if (auto core = state().core.lock()) core->fail(std::current_exception());
  }
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

namespace gtk {

void init_loop(AppCore& core) {
  LoopState& s = state();
  s.loop_thread = std::this_thread::get_id();
  s.core = core.weak_from_this();
  s.initialised = true;
}

bool on_loop_thread() { return state().initialised.load() && std::this_thread::get_id() == state().loop_thread; }

void post(std::function<void()> fn) {
  Posted& p = posted();
  std::unique_lock l(p.m);
  if (p.ended) {
    l.unlock();
    return;  // fn is dropped here, outside the lock
  }
  auto* queued = new std::function<void()>(std::move(fn));
  p.queued.push_back(queued);
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, queued, delete_posted);
}

}  // namespace gtk

namespace backend {

void post(std::function<void()> fn) { gtk::post(std::move(fn)); }

bool on_loop_thread() { return gtk::on_loop_thread(); }

void run_loop() {
  gtk_main();
  std::vector<std::function<void()>*> dropped;
  {
    Posted& p = posted();
    std::lock_guard l(p.m);
    p.ended = true;
    dropped.swap(p.queued);
  }
  for (auto* fn : dropped) g_idle_remove_by_data(fn);  // its destroy function deletes it
}

void quit() {
  // Posted, so that a request made before the loop runs still ends it.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer) -> gboolean {
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

}  // namespace backend
}  // namespace fw
