#pragma once
// The web view's own browser behaviour held to the window's (browsing.cpp).
#include "gtk/window_impl.hpp"

namespace fw::gtk {

// Zoom as the window's definition says; no history navigation, external drops, new windows, or
// navigation off the application's pages. Call once the window's view exists.
void limit_browsing(const WindowImpl& w);
// Every download of the context's views is cancelled before anything is saved.
void refuse_downloads(WebKitWebContext* context);

}  // namespace fw::gtk
