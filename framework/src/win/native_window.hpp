#pragma once
// The Win32 window and its WebView2 web view behind fw::Window. Touched only on the event-loop
// thread, except `label` and `config`, which never change.
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "WebView2.h"
#include "framework/context.hpp"
#include "win/com.hpp"

namespace fw {

class AppCore;

class WindowImpl {
 public:
  std::string label;
  WindowConfig config;
  std::weak_ptr<AppCore> core;
  HWND hwnd = nullptr;  // null once destroyed

  // The web view arrives after the window: until then scripts wait in `pending_scripts`.
  win::Com<ICoreWebView2Controller> controller;
  win::Com<ICoreWebView2> view;
  std::vector<std::string> pending_scripts;
  int scripts_in_flight = 0;     // document scripts not yet confirmed by the web view
  bool grants_in_flight = false; // the page origin's permissions not yet stored by the web view
  bool navigated = false;        // the first page was asked for
  bool page_held = false;        // the first page waits for AppCore's start-up order
  int page_reloads = 0;          // loaded again after its render process failed (AppCore::kPageReloadLimit)
  // Counts documents: an answer to a page call goes only to the document that made the call.
  std::uint64_t document = 0;
};

}  // namespace fw
