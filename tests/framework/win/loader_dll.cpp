// The test environment as the loader library: put beside a copy of the program as WebView2Loader.dll.
// With PELMARK_FAKE_WEBVIEW2_LOG set, it writes a line for each thing that happens to that file.
// PELMARK_FAKE_WEBVIEW2_FAILURE makes it a runtime that fails: "no-environment" (it never makes the
// environment), "no-controller" (it never makes a web view), "browser-exits" (its browser process ends
// once the first page is shown).
// With PELMARK_FAKE_WEBVIEW2_PAGE_CALLS, pages make the calls it names (wv2fake::set_page_calls).
#include <windows.h>

#include <string>

#include "fake_webview2.hpp"

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(PCWSTR browser_folder, PCWSTR user_data_folder,
                                             ICoreWebView2EnvironmentOptions* options,
                                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  wchar_t path[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"PELMARK_FAKE_WEBVIEW2_LOG", path, MAX_PATH);
  if (n > 0 && n < MAX_PATH) wv2fake::set_log_file(path);
  wchar_t failure[32] = L"";
  n = GetEnvironmentVariableW(L"PELMARK_FAKE_WEBVIEW2_FAILURE", failure, 32);
  wv2fake::Behaviour b;
  const std::wstring f = n > 0 && n < 32 ? failure : L"";
  b.environment_never_ready = f == L"no-environment";
  b.controllers_never_ready = f == L"no-controller";
  b.browser_exits_after_first_page = f == L"browser-exits";
  b.browser_exit_code = 0x5e;
  wv2fake::set_behaviour(b);
  char calls[4096];
  n = GetEnvironmentVariableA("PELMARK_FAKE_WEBVIEW2_PAGE_CALLS", calls, sizeof calls);
  if (n > 0 && n < sizeof calls) wv2fake::set_page_calls(calls);
  return wv2fake::create_environment(browser_folder, user_data_folder, options, handler);
}
