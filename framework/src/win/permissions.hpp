#pragma once
// The pages' permission requests, answered by the program itself so that the runtime never asks the
// user, and the grants stored for the page origin before a window's first page loads.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "WebView2.h"

namespace fw {

namespace win {

class NativeWindow;

// The answer to a page's permission request of `kind` from the document at `requesting_uri`, with the
// application's pages served under `app_origin`: ALLOW or DENY, never the runtime's prompt.
COREWEBVIEW2_PERMISSION_STATE permission_answer(COREWEBVIEW2_PERMISSION_KIND kind, std::string_view requesting_uri,
                                                std::string_view app_origin);
// The kind's name in the log ("geolocation"; "kind 42" for a kind this build does not name).
std::string permission_name(COREWEBVIEW2_PERMISSION_KIND kind);
// Answers the web view's permission requests with permission_answer, without a prompt.
HRESULT answer_permission_requests(const std::shared_ptr<NativeWindow>& w, ICoreWebView2* view);
// Stores the grants of the page origin in the web view's profile; `done` runs once the runtime has
// answered them all (right away when it keeps no permissions). What it refuses is logged.
void store_permission_grants(const std::shared_ptr<NativeWindow>& w, ICoreWebView2* view, std::function<void()> done);

}  // namespace win
}  // namespace fw
