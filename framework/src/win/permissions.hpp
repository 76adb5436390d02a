#pragma once
// The pages' permission requests: answered by the program itself, so that the runtime never asks the
// user. What is granted is a table of kinds, each for the application's own pages only; every other
// request is denied.
#include <memory>
#include <string>

#include "WebView2.h"

namespace fw {

class WindowImpl;

namespace win {

// The answer to a request for `kind` from a page that is (app_page) or is not one of the application's.
COREWEBVIEW2_PERMISSION_STATE permission_state(COREWEBVIEW2_PERMISSION_KIND kind, bool app_page);
// The kind's name in the log ("geolocation"; "kind 42" for a kind this build does not name).
std::string permission_name(COREWEBVIEW2_PERMISSION_KIND kind);
// Answers the web view's permission requests with permission_state, without a prompt.
HRESULT answer_permission_requests(const std::shared_ptr<WindowImpl>& w, ICoreWebView2* view);

}  // namespace win
}  // namespace fw
