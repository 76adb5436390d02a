/*
 * Converts text between UTF-8 and the UTF-16 that Windows and WebView2 use, moves strings into and
 * out of COM task memory, and turns an HRESULT into readable text. take_co_string frees the string
 * it takes; co_string hands its allocation to the receiver.
 */
#include "win/com.hpp"

#include <cstdio>
#include <cstring>

namespace fw::win {

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call only measures the output; if that fails (0), the result is empty rather than an
  // error.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring out(std::size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(std::size_t(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Takes ownership of s and frees it after converting; null gives "".
std::string take_co_string(LPWSTR s) {
  if (!s) return {};
  std::string out = narrow(s);
  CoTaskMemFree(s);
  return out;
}

LPWSTR co_string(std::wstring_view s) {
  // One extra wide character for the terminator: three characters take (3+1)*2 = 8 bytes.
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (!out) return nullptr;
  std::memcpy(out, s.data(), s.size() * sizeof(wchar_t));
  out[s.size()] = L'\0';
  return out;
}

std::string hresult_text(HRESULT hr) {
  char code[16];
  // The unsigned cast prints a failure code as eight hex digits rather than a negative number.
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
  std::string out = code;
  LPWSTR text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, DWORD(hr), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  if (n && text) {
    std::string t = narrow(std::wstring_view(text, n));
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ' || t.back() == '.')) t.pop_back();
    if (!t.empty()) out += ": " + t;
  }
  // FORMAT_MESSAGE_ALLOCATE_BUFFER made the system allocate text, so LocalFree releases it.
  if (text) LocalFree(text);
  return out;
}

}  // namespace fw::win
