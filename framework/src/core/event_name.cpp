#include <cstdint>

#include "framework/app.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <locale.h>
#include <wctype.h>
#include <cwctype>
#endif

namespace fw {
namespace {

#ifdef _WIN32
// Unicode letters and digits. The system's ICU (icu.dll, Windows 10 1903 and later) knows every
// plane; without it the system's character types are asked, with the code point as UTF-16 (a
// surrogate pair above U+FFFF, which holds a letter only where the system classifies the pair).
bool is_unicode_alnum(char32_t cp) {
  using IsAlnum = std::int8_t(__cdecl*)(std::int32_t);
  static const IsAlnum icu_isalnum = [] {
    HMODULE icu = ::LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return icu ? reinterpret_cast<IsAlnum>(reinterpret_cast<void (*)()>(::GetProcAddress(icu, "u_isalnum"))) : nullptr;
  }();
  if (icu_isalnum) return icu_isalnum(static_cast<std::int32_t>(cp)) != 0;
  wchar_t units[2];
  int n = 1;
  if (cp < 0x10000) {
    units[0] = static_cast<wchar_t>(cp);
  } else {
    units[0] = static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
    units[1] = static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    n = 2;
  }
  WORD types[2] = {0, 0};
  if (!::GetStringTypeW(CT_CTYPE1, units, n, types)) return false;
  for (int k = 0; k < n; ++k)
    if ((types[k] & (C1_ALPHA | C1_DIGIT)) == 0) return false;
  return true;
}
#else
// Unicode letters and digits, classified by the C library's UTF-8 locale.
bool is_unicode_alnum(char32_t cp) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return utf8 && iswalnum_l(static_cast<wint_t>(cp), utf8);
}
#endif

// Decodes one UTF-8 sequence; returns false on malformed input.
bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return false;
  cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) return false;
    cp = (cp << 6) | (c & 0x3f);
  }
  i += len;
  return true;
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
  std::size_t i = 0;
  while (i < name.size()) {
    char32_t cp;
    if (!next_code_point(name, i, cp)) return false;
    if (cp < 0x80) {
      bool ok = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '-' ||
                cp == '/' || cp == ':' || cp == '_';
      if (!ok) return false;
    } else {
      if (!is_unicode_alnum(cp)) return false;
    }
  }
  return true;
}

}  // namespace fw
