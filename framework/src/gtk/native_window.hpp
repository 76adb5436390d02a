#pragma once
// The GTK window and its web view behind fw::Window. Touched only on the event-loop thread, except
// `label` and `config`, which never change.
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "framework/context.hpp"

namespace fw {

class AppCore;

class WindowImpl {
 public:
  std::string label;
  WindowConfig config;
  std::weak_ptr<AppCore> core;
  GtkWidget* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;  // one per view, so a message names its window
  bool shown_before = false;
  bool revealing = false;  // a first showing, transparent until its page reports that it was drawn
  int page_reloads = 0;    // loaded again after its web process ended (AppCore::kPageReloadLimit)
  guint unresponsive_check = 0;  // the timeout that ends a web process which stopped answering
};

}  // namespace fw
