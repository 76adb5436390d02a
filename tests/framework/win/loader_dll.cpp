// The test environment as the loader library: put beside a copy of the program as WebView2Loader.dll.
// With PELMARK_FAKE_WEBVIEW2_LOG set, it writes a line for each thing that happens to that file.
#include <windows.h>

#include "fake_webview2.hpp"

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  wchar_t path[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"PELMARK_FAKE_WEBVIEW2_LOG", path, MAX_PATH);
  if (n > 0 && n < MAX_PATH) wv2fake::set_log_file(path);
  return wv2fake::create_environment(browser_folder, user_data_folder, options, handler);
}
