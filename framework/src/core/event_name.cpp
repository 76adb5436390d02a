#include <cstdint>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

#include "framework/app.hpp"

namespace fw {
namespace {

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
      bool ok = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
                cp == '-' || cp == '/' || cp == ':' || cp == '_';
      if (!ok) return false;
    } else {
      // Unicode letters and digits, classified by the C library's UTF-8 locale.
      static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
      if (!utf8 || !iswalnum_l(static_cast<wint_t>(cp), utf8)) return false;
    }
  }
  return true;
}

}  // namespace fw
