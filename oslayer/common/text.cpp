/*
 * Converts text between UTF-8, UTF-16 and UTF-16LE byte strings, and between UTF-8 strings and
 * filesystem paths. Decoding runs through two private helpers: decode_utf16 walks UTF-16 units and
 * pairs surrogates, and next_utf8 checks one UTF-8 sequence at a time. append_utf8 and
 * append_utf16 encode single code points. The lossy functions put U+FFFD in place of each bad unit
 * or bad sequence, while the strict converter and is_valid_utf8 stop at the first one.
 */
#include "oslayer/text.hpp"

namespace oslayer {
namespace {

// U+FFFD, the Unicode replacement character, stands in for each unit or sequence that cannot be
// decoded.
constexpr char32_t replacement = 0xFFFD;

// Picks 1 to 4 bytes by the range of cp; e.g. U+20AC is below 0x10000 and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Code points from U+10000 up lose 0x10000 and split their 20 remaining bits into a high half over
// 0xD800 and a low half over 0xDC00; e.g. U+1F600 gives 0xF600, then D83D DE00.
void append_utf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// Decodes UTF-16; returns false at the first unpaired surrogate when `strict`.
bool decode_utf16(std::u16string_view s, std::string& out, bool strict) {
  // Each unit yields at least one byte, so this reserves that minimum on top of whatever out
  // already holds.
  out.reserve(out.size() + s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t u = s[i];
    // A high surrogate counts as paired only when the next unit is a low surrogate; the pair
    // becomes one code point and i skips the low half.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      if (strict) return false;
      append_utf8(out, replacement);
    } else {
      append_utf8(out, u);
    }
  }
  return true;
}

// Decodes one UTF-8 sequence at `i`. On success returns the code point and
// advances `i`; on an invalid sequence advances `i` past its maximal valid
// prefix (at least one byte) and returns nothing.
std::optional<char32_t> next_utf8(std::string_view s, std::size_t& i) {
  // Precondition: i < s.size(), which the callers' loops ensure.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // The lead byte fixes the length and the range of the second byte, which rejects overlong forms,
  // encoded surrogates (ED A0 and up) and values above U+10FFFF (F4 90 and up); e.g. E0 9F 80
  // fails at its second byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF cannot start a sequence; one byte is consumed.
    ++i;
    return std::nullopt;
  }
  std::size_t j = i + 1;
  for (int k = 1; k < len; ++k, ++j) {
    // A sequence cut off by the end of input moves i to the end, so the whole prefix counts as one
    // error.
    if (j >= s.size()) {
      i = j;
      return std::nullopt;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // i stops at the bad byte rather than past it, so the caller reads it again as a possible lead
    // byte; e.g. E2 82 41 gives one error, then 'A'.
    if (b < l || b > h) {
      i = j;
      return std::nullopt;
    }
    // Each continuation byte adds its low six bits.
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

}  // namespace

std::string utf16_to_utf8_lossy(std::u16string_view s) {
  std::string out;
  decode_utf16(s, out, false);
  return out;
}

std::optional<std::string> utf16_to_utf8_strict(std::u16string_view s) {
  std::string out;
  if (!decode_utf16(s, out, true)) return std::nullopt;
  return out;
}

// Each invalid UTF-8 run becomes one U+FFFD; every step consumes at least one byte and adds at
// most two units.
std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) append_utf16(out, next_utf8(s, i).value_or(replacement));
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t start = i;
    // Valid sequences are copied byte for byte from the input instead of being encoded again.
    if (next_utf8(bytes, i))
      out.append(bytes.substr(start, i - start));
    else
      append_utf8(out, replacement);
  }
  return out;
}

// Empty input counts as valid.
bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();)
    if (!next_utf8(bytes, i)) return false;
  return true;
}

// Low byte first, with no byte-order mark.
std::string utf16le_bytes(std::u16string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char16_t u : s) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

std::u16string utf16le_from_bytes(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size() / 2);
  // The i + 1 bound drops a trailing odd byte.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    out.push_back(
        static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  return out;
}

std::string decode_console_output(std::string_view bytes) {
  // An FF FE prefix is the UTF-16LE byte-order mark and is stripped before decoding; any other
  // input is taken as UTF-8.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::string out = utf16_to_utf8_lossy(utf16le_from_bytes(bytes.substr(2)));
    if (bytes.size() % 2 != 0) append_utf8(out, replacement);  // a cut-off last unit
    return out;
  }
  return utf8_lossy(bytes);
}

std::filesystem::path path_from_utf8(std::string_view utf8) {
#ifdef _WIN32
  // On Windows the native path is UTF-16 in wchar_t, so the units are copied one by one.
  const std::u16string u = utf8_to_utf16(utf8);
  return std::filesystem::path(std::wstring(u.begin(), u.end()));
#else
  return std::filesystem::path(std::string(utf8));
#endif
}

std::string path_to_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::wstring& w = path.native();
  // Reads the wchar_t data as char16_t, which matches the 16-bit wchar_t of Windows; unpaired
  // surrogates in the path become U+FFFD. Elsewhere the native bytes are returned unchecked.
  return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
#else
  return path.native();
#endif
}

}  // namespace oslayer
