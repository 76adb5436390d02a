// UTF-8 <-> wide strings for the Win32 calls (wchar_t is UTF-16 on Windows).
#pragma once

#include <string>
#include <string_view>

#include "oslayer/text.hpp"

namespace oslayer::win {

inline std::wstring wide(std::string_view utf8) {
  std::u16string u = utf8_to_utf16(utf8);
  return std::wstring(u.begin(), u.end());
}

inline std::string narrow(std::wstring_view w) {
  return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

}  // namespace oslayer::win
