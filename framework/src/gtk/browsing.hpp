#pragma once
// The web view's own browser behaviour held to the window's (browsing.cpp).
#include "gtk/window_impl.hpp"

namespace fw::gtk {

// Zoom as the window's definition says; no history navigation, external drops, new windows, or
// navigation off the application's pages. Call once the window's view exists.
void limit_browsing(const WindowImpl& w);

}  // namespace fw::gtk
