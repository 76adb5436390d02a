#include "win/permissions.hpp"

#include <array>
#include <utility>

#include "core/ipc_route.hpp"
#include "framework/log.hpp"
#include "win/backend.hpp"
#include "win/window_impl.hpp"

namespace fw::win {
namespace {

// The kinds the application's own pages are granted. None of the program's pages uses a device,
// sensor, clipboard or the like: a request for one is denied.
constexpr std::array<COREWEBVIEW2_PERMISSION_KIND, 0> kGranted{};

constexpr std::pair<COREWEBVIEW2_PERMISSION_KIND, const char*> kNames[] = {
    {COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION, "unknown"},
    {COREWEBVIEW2_PERMISSION_KIND_MICROPHONE, "microphone"},
    {COREWEBVIEW2_PERMISSION_KIND_CAMERA, "camera"},
    {COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION, "geolocation"},
    {COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS, "notifications"},
    {COREWEBVIEW2_PERMISSION_KIND_OTHER_SENSORS, "other sensors"},
    {COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ, "clipboard read"},
    {COREWEBVIEW2_PERMISSION_KIND_MULTIPLE_AUTOMATIC_DOWNLOADS, "multiple automatic downloads"},
    {COREWEBVIEW2_PERMISSION_KIND_FILE_READ_WRITE, "file read and write"},
    {COREWEBVIEW2_PERMISSION_KIND_AUTOPLAY, "autoplay"},
    {COREWEBVIEW2_PERMISSION_KIND_LOCAL_FONTS, "local fonts"},
    {COREWEBVIEW2_PERMISSION_KIND_MIDI_SYSTEM_EXCLUSIVE_MESSAGES, "MIDI system exclusive messages"},
    {COREWEBVIEW2_PERMISSION_KIND_WINDOW_MANAGEMENT, "window management"},
    {COREWEBVIEW2_PERMISSION_KIND_PERSISTENT_STORAGE, "persistent storage"},
};

std::string uri_of(ICoreWebView2PermissionRequestedEventArgs* args) {
  LPWSTR raw = nullptr;
  if (FAILED(args->get_Uri(&raw))) {
    CoTaskMemFree(raw);
    return {};
  }
  return take_co_string(raw);
}

}  // namespace

COREWEBVIEW2_PERMISSION_STATE permission_state(COREWEBVIEW2_PERMISSION_KIND kind, bool app_page) {
  if (!app_page || kind == COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION) return COREWEBVIEW2_PERMISSION_STATE_DENY;
  for (auto granted : kGranted)
    if (granted == kind) return COREWEBVIEW2_PERMISSION_STATE_ALLOW;
  return COREWEBVIEW2_PERMISSION_STATE_DENY;
}

std::string permission_name(COREWEBVIEW2_PERMISSION_KIND kind) {
  for (const auto& [k, name] : kNames)
    if (k == kind) return name;
  return "kind " + std::to_string(int(kind));
}

HRESULT answer_permission_requests(const std::shared_ptr<WindowImpl>& w, ICoreWebView2* view) {
  std::weak_ptr<WindowImpl> weak = w;
  auto handler = Handler<ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2*,
                         ICoreWebView2PermissionRequestedEventArgs*>::make(
      IID_ICoreWebView2PermissionRequestedEventHandler,
      [weak](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
        if (!args) return S_OK;
        COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
        if (FAILED(args->get_PermissionKind(&kind))) kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
        const std::string uri = uri_of(args);
        const auto state = permission_state(kind, ipc::is_app_origin(app_uri(uri)));
        args->put_State(state);
        if (auto w = weak.lock())
          log(state == COREWEBVIEW2_PERMISSION_STATE_ALLOW ? LogLevel::Info : LogLevel::Warn,
              "window " + w->label + (state == COREWEBVIEW2_PERMISSION_STATE_ALLOW ? " granted" : " refused") +
                  " the permission " + permission_name(kind) + " to " + uri);
        return S_OK;
      });
  EventRegistrationToken token;
  return view->add_PermissionRequested(handler.get(), &token);
}

}  // namespace fw::win
