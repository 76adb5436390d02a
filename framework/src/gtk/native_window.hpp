#pragma once
// The GTK part of a window: its toplevel and its WebKit web view. Touched only on the event-loop
// thread.
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "core/window_impl.hpp"

namespace fw::gtk {

class NativeWindow final : public WindowImpl {
 public:
  GtkWidget* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;  // one per view, so a message names its window
  bool shown_before = false;
  bool revealing = false;        // a first showing, transparent until its page reports that it was drawn
  guint unresponsive_check = 0;  // the timeout that ends a web process which stopped answering

  std::shared_ptr<NativeWindow> self() { return std::static_pointer_cast<NativeWindow>(shared_from_this()); }

  // window.cpp
  bool is_open() const override { return window != nullptr; }
  void show_native() override;
  void hide_native() override;
  bool visible_native() const override;
  std::string title_native() const override;
  void destroy_native() override;
  void when_on_screen(std::function<void()> fn) override;

  // webview.cpp
  bool has_page() const override { return view != nullptr; }
  std::string page_uri() const override;
  void load_native(const std::string& uri) override;
  void run_script_native(const std::string& script) override;
  void load_held_page() override;
  void add_page_script(const std::string& source) override;
};

}  // namespace fw::gtk
