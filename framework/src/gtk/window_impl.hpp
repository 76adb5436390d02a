#pragma once
// The GTK window and its web view behind fw::Window. Touched only on the event-loop thread, except
// `label` and `config`, which never change.
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "framework/context.hpp"

namespace fw {

class AppCore;

// The first showing of a window: set once its page is on screen (or waiting for that was given up).
class Revealed {
 public:
  void set() {
    {
      std::lock_guard l(m_);
      done_ = true;
    }
    cv_.notify_all();
  }
  template <class Duration>
  void wait_for(Duration limit) {
    std::unique_lock l(m_);
    cv_.wait_for(l, limit, [this] { return done_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
};

class WindowImpl {
 public:
  std::string label;
  WindowConfig config;
  std::weak_ptr<AppCore> core;
  GtkWidget* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;  // one per view, so a message names its window
  bool shown_before = false;
  std::shared_ptr<Revealed> revealed;  // while the first showing waits for the page
};

}  // namespace fw
