/*
 * Finds the function that creates the WebView2 environment: a factory handed in through
 * set_environment_factory wins; otherwise WebView2Loader.dll is loaded by full path from the
 * executable's folder and its export is looked up.
 */
#include "win/loader.hpp"

#include <atomic>

#include "win/com.hpp"

namespace fw::win {
namespace {

std::atomic<EnvironmentFactory> handed_in{nullptr};

}  // namespace

void set_environment_factory(EnvironmentFactory factory) { handed_in = factory; }

std::wstring executable_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (n == 0) return {};
    // GetModuleFileNameW returns the buffer size when it truncates, so only a shorter count is the
    // whole path; a 300-character path fills 260, then fits after doubling to 520.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

Result<EnvironmentFactory, Error> environment_factory() {
  if (EnvironmentFactory f = handed_in.load()) return f;
  const std::wstring dll = executable_folder() + L"WebView2Loader.dll";
  // With a full path, this flag makes Windows look for the DLL's own dependencies in its folder.
  HMODULE module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module)
    return Err{Error{"the WebView2 loader " + narrow(dll) + " could not be loaded (" +
                     hresult_text(HRESULT_FROM_WIN32(GetLastError())) + ")"}};
  auto proc = GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions");
  if (!proc)
    return Err{Error{"the WebView2 loader " + narrow(dll) + " has no CreateCoreWebView2EnvironmentWithOptions"}};
  return reinterpret_cast<EnvironmentFactory>(reinterpret_cast<void*>(proc));
}

}  // namespace fw::win
