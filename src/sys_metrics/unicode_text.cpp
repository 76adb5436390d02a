/*
 * Builds every helper on one UTF-8 decoder. decode splits the input into units, each either a
 * well-formed code point or a single stray byte, and records each unit's byte offset and length.
 * Property checks binary-search sorted range tables, and lower-casing binary-searches a sorted
 * mapping table; both sets of tables come from case_tables.inc. Because units keep their offsets,
 * trim_unicode and debug_text can copy original bytes back instead of re-encoding them. Invalid
 * bytes also pass through lower-casing unchanged.
 */
#include "sys_metrics/unicode_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

namespace app_lib::sys_metrics {
namespace {

// One simple lower-case mapping. simple_lower searches the table by from, so the table must stay
// sorted by from.
struct CaseMapping {
  std::uint32_t from, to;
};
// An inclusive code-point range. Every table passed to in_ranges must be sorted by first and free
// of overlaps.
struct CodeRange {
  std::uint32_t first, last;
};
#include "sys_metrics/case_tables.inc"

template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t c) {
  // upper_bound finds the first range that starts after c, so only the range before it can hold c.
  // With ranges {0x10,0x20},{0x30,0x40}, c=0x35 lands after the second range and matches because
  // 0x35 <= 0x40. For c=0x25 the candidate is the first range, which fails because 0x25 > 0x20.
  auto it = std::upper_bound(std::begin(table), std::end(table), static_cast<std::uint32_t>(c),
                             [](std::uint32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(table) && c <= std::prev(it)->last;
}

bool is_debug_escaped(char32_t c) { return in_ranges(debug_escaped_ranges, c); }
bool is_cased(char32_t c) { return in_ranges(cased_ranges, c); }
bool is_case_ignorable(char32_t c) { return in_ranges(case_ignorable_ranges, c); }

char32_t simple_lower(char32_t c) {
  // ASCII skips the search; 0x41 'A' becomes 0x61 'a'.
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  auto it = std::lower_bound(std::begin(lower_mappings), std::end(lower_mappings), static_cast<std::uint32_t>(c),
                             [](const CaseMapping& m, std::uint32_t v) { return m.from < v; });
  // A code point missing from the table maps to itself.
  return (it != std::end(lower_mappings) && it->from == c) ? it->to : c;
}

// One decoded unit of UTF-8: a code point, or a single byte that is not part of a valid sequence.
struct Unit {
  char32_t cp;
  bool valid;
  std::size_t start, length;
};

std::vector<Unit> decode(std::string_view s) {
  std::vector<Unit> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    // The lead byte sets the length: 110xxxxx gives 2, 1110xxxx gives 3 and 11110xxx gives 4. A
    // continuation byte or a byte from 0xF8 up gives 0, which marks the unit invalid below.
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    // A sequence cut short by the end of the input is invalid.
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (ok) {
      static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
      // Rejects overlong forms, values above U+10FFFF and surrogates. For example, C0 80 decodes
      // to 0, which is below the 0x80 minimum for two bytes, so it fails.
      ok = cp >= min_for_len[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      // A failure consumes only the lead byte, so the following bytes are decoded again on their
      // own. A stray byte therefore never swallows a valid character after it.
      out.push_back({static_cast<char32_t>(b0), false, i, 1});
      ++i;
      continue;
    }
    out.push_back({cp, true, i, len});
    i += len;
  }
  return out;
}

// Writes one to four bytes without any range check, so c must be a valid code point.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// After skipping case-ignorable code points, is the next one cased? `step` walks back (-1) or on (+1).
bool cased_beyond_ignorables(const std::vector<Unit>& units, std::ptrdiff_t from, int step) {
  // Running off either end of the text counts as not cased.
  for (std::ptrdiff_t i = from; i >= 0 && i < static_cast<std::ptrdiff_t>(units.size()); i += step) {
    const Unit& u = units[static_cast<std::size_t>(i)];
    // An invalid byte stops the search and counts as not cased.
    if (!u.valid) return false;
    if (is_case_ignorable(u.cp)) continue;
    return is_cased(u.cp);
  }
  return false;
}

}  // namespace

std::string debug_text(std::string_view text) {
  std::string out = "\"";
  for (const Unit& u : decode(text)) {
    if (!u.valid) {
      // The three-byte UTF-8 form of U+FFFD replaces each invalid byte.
      out += "\xEF\xBF\xBD";
      continue;
    }
    switch (u.cp) {
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      default: break;
    }
    if (is_debug_escaped(u.cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(u.cp));
      out += buf;
    } else {
      // Characters that need no escape are copied from the original bytes via start and length.
      out.append(text.substr(u.start, u.length));
    }
  }
  out += '"';
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_default_ignorable(char32_t c) {
  // DerivedCoreProperties.txt, Default_Ignorable_Code_Point (stable since Unicode 5.1).
  static constexpr CodeRange ignorable[] = {
      {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C},   {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},
      {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
      {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFF8}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  return in_ranges(ignorable, c);
}

bool shows_nothing(std::string_view text) {
  for (const Unit& u : decode(text))
    if (!u.valid || !(is_unicode_white_space(u.cp) || is_default_ignorable(u.cp))) return false;
  return true;
}

std::string_view trim_unicode(std::string_view text) {
  auto units = decode(text);
  std::size_t first = 0, last = units.size();
  while (first < last && units[first].valid && is_unicode_white_space(units[first].cp)) ++first;
  while (last > first && units[last - 1].valid && is_unicode_white_space(units[last - 1].cp)) --last;
  // Empty or all-white-space input yields an empty view at the start of text.
  if (first == last) return text.substr(0, 0);
  // Trimming stops at an invalid byte, just as at any non-space unit. Mapping the kept units back
  // to byte offsets makes the view cover the original bytes, including any invalid ones.
  std::size_t begin = units[first].start;
  std::size_t end = units[last - 1].start + units[last - 1].length;
  return text.substr(begin, end - begin);
}

std::string to_lower_unicode(std::string_view text) {
  auto units = decode(text);
  std::string out;
  // reserve is only a hint, because lower-casing can grow the text: U+0130 turns two bytes into
  // three.
  out.reserve(text.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const Unit& u = units[i];
    if (!u.valid) {
      // Invalid bytes are copied through unchanged.
      out += text[u.start];
      continue;
    }
    if (u.cp == 0x0130) {  // capital I with dot above: i followed by a combining dot
      out += "i\xCC\x87";
    } else if (u.cp == 0x03A3) {  // capital sigma: final form at the end of a word
      auto at = static_cast<std::ptrdiff_t>(i);
      // The final form needs a cased letter before the sigma (case-ignorables skipped) and none
      // after it. In ΟΔΟΣ the sigma has Ο before and nothing after, so it becomes ς. In ΣΑ nothing
      // comes before, so it becomes σ.
      bool final_form = cased_beyond_ignorables(units, at - 1, -1) && !cased_beyond_ignorables(units, at + 1, +1);
      append_utf8(out, final_form ? 0x03C2 : 0x03C3);
    } else {
      append_utf8(out, simple_lower(u.cp));
    }
  }
  return out;
}

}  // namespace app_lib::sys_metrics
