// The pages' permission requests. The registration request goes from the application's page to the
// server on the local network; a runtime that checks such requests (Local Network Access) asks the
// application through PermissionRequested, or finds a grant stored in the profile for the page's
// origin. Both are answered from one table: the local-network and loopback-network kinds are allowed
// for the application's own page origin only and refused to every other origin; every other kind is
// refused to every origin, so the runtime never prompts. The grants are stored before a window's
// first page loads.
#include "win/permissions.hpp"

#include <cctype>
#include <string>
#include <string_view>

#include "core/asset_protocol.hpp"
#include "framework/log.hpp"
#include "win/backend.hpp"
#include "win/native_window.hpp"

namespace fw::win {
namespace {

enum class Rule {
  app_origin_only,  // allowed for the application's page origin, refused to any other
  deny,             // refused to every origin
};

struct KindRule {
  COREWEBVIEW2_PERMISSION_KIND kind;
  const char* name;  // in the log
  Rule rule;
  bool stored;  // granted in the profile before the first page loads
};

constexpr KindRule kRules[] = {
    {COREWEBVIEW2_PERMISSION_KIND_LOCAL_NETWORK, "local-network", Rule::app_origin_only, true},
    {COREWEBVIEW2_PERMISSION_KIND_LOOPBACK_NETWORK, "loopback-network", Rule::app_origin_only, true},
    // None of the program's pages uses a device, sensor, the clipboard or the like.
    {COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION, "unknown", Rule::deny, false},
    {COREWEBVIEW2_PERMISSION_KIND_MICROPHONE, "microphone", Rule::deny, false},
    {COREWEBVIEW2_PERMISSION_KIND_CAMERA, "camera", Rule::deny, false},
    {COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION, "geolocation", Rule::deny, false},
    {COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS, "notifications", Rule::deny, false},
    {COREWEBVIEW2_PERMISSION_KIND_OTHER_SENSORS, "other sensors", Rule::deny, false},
    {COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ, "clipboard read", Rule::deny, false},
    {COREWEBVIEW2_PERMISSION_KIND_MULTIPLE_AUTOMATIC_DOWNLOADS, "multiple automatic downloads", Rule::deny, false},
    {COREWEBVIEW2_PERMISSION_KIND_FILE_READ_WRITE, "file read and write", Rule::deny, false},
    {COREWEBVIEW2_PERMISSION_KIND_AUTOPLAY, "autoplay", Rule::deny, false},
    {COREWEBVIEW2_PERMISSION_KIND_LOCAL_FONTS, "local fonts", Rule::deny, false},
    {COREWEBVIEW2_PERMISSION_KIND_MIDI_SYSTEM_EXCLUSIVE_MESSAGES, "MIDI system exclusive messages", Rule::deny, false},
    {COREWEBVIEW2_PERMISSION_KIND_WINDOW_MANAGEMENT, "window management", Rule::deny, false},
    {COREWEBVIEW2_PERMISSION_KIND_PERSISTENT_STORAGE, "persistent storage", Rule::deny, false},
};
// Kinds the table does not name (newer than this build's header): refused, as no page asks for them.
constexpr Rule kOtherKinds = Rule::deny;

const KindRule* rule_of(COREWEBVIEW2_PERMISSION_KIND kind) {
  for (const auto& r : kRules)
    if (r.kind == kind) return &r;
  return nullptr;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "scheme://authority" of an address, in lower case; "" for an address without an authority.
std::string origin_of(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  const auto end = uri.find_first_of("/?#", scheme_end + 3);
  return lower(uri.substr(0, end));
}

}  // namespace

COREWEBVIEW2_PERMISSION_STATE permission_answer(COREWEBVIEW2_PERMISSION_KIND kind, std::string_view requesting_uri,
                                                std::string_view app_origin) {
  const KindRule* r = rule_of(kind);
  if ((r ? r->rule : kOtherKinds) == Rule::app_origin_only) {
    const std::string origin = origin_of(requesting_uri);
    if (!origin.empty() && origin == lower(app_origin)) return COREWEBVIEW2_PERMISSION_STATE_ALLOW;
  }
  return COREWEBVIEW2_PERMISSION_STATE_DENY;
}

std::string permission_name(COREWEBVIEW2_PERMISSION_KIND kind) {
  if (const KindRule* r = rule_of(kind)) return r->name;
  return "kind " + std::to_string(int(kind));
}

HRESULT answer_permission_requests(const std::shared_ptr<NativeWindow>& w, ICoreWebView2* view) {
  std::weak_ptr<NativeWindow> weak = w;
  auto handler =
      Handler<ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2*,
              ICoreWebView2PermissionRequestedEventArgs*>::make(IID_ICoreWebView2PermissionRequestedEventHandler,
                                                                [weak](
                                                                    ICoreWebView2*,
                                                                    ICoreWebView2PermissionRequestedEventArgs* args) {
                                                                  if (!args) return S_OK;
                                                                  COREWEBVIEW2_PERMISSION_KIND kind =
                                                                      COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
                                                                  if (FAILED(args->get_PermissionKind(&kind)))
                                                                    kind =
                                                                        COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
                                                                  const std::string uri = uri_of(args);
                                                                  const COREWEBVIEW2_PERMISSION_STATE state =
                                                                      permission_answer(kind, uri, asset::kOrigin);
                                                                  args->put_State(state);
                                                                  const bool allowed =
                                                                      state == COREWEBVIEW2_PERMISSION_STATE_ALLOW;
                                                                  if (auto w = weak.lock())
                                                                    log(allowed ? LogLevel::Info : LogLevel::Warn,
                                                                        "window " + w->label +
                                                                            (allowed ? " allowed" : " refused") +
                                                                            " the permission " + permission_name(kind) +
                                                                            " to " + uri);
                                                                  return S_OK;
                                                                });
  EventRegistrationToken token;
  return view->add_PermissionRequested(handler.get(), &token);
}

void store_permission_grants(const std::shared_ptr<NativeWindow>& w, ICoreWebView2* view, std::function<void()> done) {
  const std::string origin(asset::kOrigin);
  Com<ICoreWebView2_13> v13 = Com<ICoreWebView2>::share(view).query<ICoreWebView2_13>(IID_ICoreWebView2_13);
  Com<ICoreWebView2Profile> profile;
  if (v13) v13->get_Profile(profile.put());
  auto p4 = profile.query<ICoreWebView2Profile4>(IID_ICoreWebView2Profile4);
  if (!p4) {
    log(LogLevel::Warn, "window " + w->label +
                            ": this WebView2 runtime stores no permissions; the pages' requests "
                            "to the local network are answered as they come");
    done();
    return;
  }
  // Every grant answered, or refused at once: then the page may load.
  auto waiting = std::make_shared<int>(1);
  auto one_done = [waiting, done] {
    if (--*waiting == 0) done();
  };
  for (const auto& r : kRules) {
    if (!r.stored || r.rule != Rule::app_origin_only) continue;
    const std::string what = "the permission " + std::string(r.name) + " for " + origin;
    auto completed = Handler<ICoreWebView2SetPermissionStateCompletedHandler, HRESULT>::make(
        IID_ICoreWebView2SetPermissionStateCompletedHandler, [one_done, what](HRESULT result) {
          if (FAILED(result))
            log(LogLevel::Warn,
                "the WebView2 runtime did not store " + what + " (a kind it does not know?): " + hresult_text(result));
          else
            log(LogLevel::Debug, "stored " + what);
          one_done();
          return S_OK;
        });
    ++*waiting;
    HRESULT hr =
        p4->SetPermissionState(r.kind, wide(origin).c_str(), COREWEBVIEW2_PERMISSION_STATE_ALLOW, completed.get());
    if (FAILED(hr)) {
      log(LogLevel::Warn,
          "the WebView2 runtime did not store " + what + " (a kind it does not know?): " + hresult_text(hr));
      --*waiting;
    }
  }
  one_done();
}

}  // namespace fw::win
