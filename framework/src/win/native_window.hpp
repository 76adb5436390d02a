#pragma once
// The Win32 part of a window: its top-level window and its WebView2 web view. Touched only on the
// event-loop thread.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "WebView2.h"
#include "core/window_impl.hpp"
#include "win/com.hpp"

namespace fw::win {

class NativeWindow final : public WindowImpl {
 public:
  HWND hwnd = nullptr;  // null once destroyed

  // The web view arrives after the window: until then scripts wait in `pending_scripts`.
  Com<ICoreWebView2Controller> controller;
  Com<ICoreWebView2> view;
  std::vector<std::string> pending_scripts;
  int scripts_in_flight = 0;      // document scripts not yet confirmed by the web view
  bool grants_in_flight = false;  // the page origin's permissions not yet stored by the web view
  bool navigated = false;         // the first page was asked for
  bool page_held = false;         // the first page waits for AppCore's start-up order

  std::shared_ptr<NativeWindow> self() { return std::static_pointer_cast<NativeWindow>(shared_from_this()); }

  // window.cpp
  bool is_open() const override { return hwnd != nullptr; }
  void show_native() override;
  void hide_native() override;
  bool visible_native() const override;
  std::string title_native() const override;
  void destroy_native() override;
  // The runtime composes the page's frames into the window itself: once the page's second animation
  // frame has run, its first is on screen.
  void when_on_screen(std::function<void()> fn) override { fn(); }

  // webview.cpp
  bool has_page() const override { return bool(view); }
  std::string page_uri() const override;
  void load_native(const std::string& uri) override;
  void run_script_native(const std::string& script) override;
  void load_held_page() override;
  void add_page_script(const std::string& source) override;
};

}  // namespace fw::win
