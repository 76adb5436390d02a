// Lower-casing, trimming and the debug form of texts read from the system.
#include <gtest/gtest.h>

#include "sys_metrics/unicode_text.hpp"

using namespace app_lib::sys_metrics;

TEST(UnicodeLower, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Wexa Secure BROWSER", "wexa secure browser"},
      {"\xc3\x84pfel \xc3\x96L", "\xc3\xa4pfel \xc3\xb6l"},  // Äpfel ÖL
      {"\xd0\x91\xd0\xa0\xd0\x90\xd0\xa3\xd0\x97\xd0\x95\xd0\xa0",
       "\xd0\xb1\xd1\x80\xd0\xb0\xd1\x83\xd0\xb7\xd0\xb5\xd1\x80"},  // БРАУЗЕР
      {"\xc4\xb0stanbul", "i\xcc\x87stanbul"},                       // İ: i and a combining dot
      {"\xce\x9f\xce\xa3", "\xce\xbf\xcf\x82"},                      // ΟΣ: final sigma
      {"\xce\xa3\xce\x9f", "\xcf\x83\xce\xbf"},                      // ΣΟ: not final
      {"\xce\xa3", "\xcf\x83"},                                      // Σ alone
      {"\xce\x9f\xce\xa3 X", "\xce\xbf\xcf\x82 x"},                  // final before a blank
      {"\xce\x9f\xce\xa3'\xce\x9f", "\xce\xbf\xcf\x83'\xce\xbf"},    // ignorable apostrophe inside a word
      {"\xe2\x84\xaa", "k"},                                         // Kelvin sign
      {"\xef\xbc\xa1", "\xef\xbd\x81"},                              // fullwidth A
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},                      // Deseret capital long I
      {"abc\xff"
       "D",
       "abc\xff"
       "d"},  // invalid byte kept
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_unicode(c.in), c.out) << c.in;
}

TEST(UnicodeTrim, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  WEXA Browser \t", "WEXA Browser"},
      {"\xc2\xa0\xe2\x80\x83name\xe3\x80\x80\r\n", "name"},  // no-break, em and ideographic spaces
      {"\xe2\x80\x8bname", "\xe2\x80\x8bname"},              // zero-width space is not white space
      {"   ", ""},
      {"a b", "a b"},
      {"\x0b\x0c"
       "x\xc2\x85",
       "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

TEST(DebugText, Table) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {std::string("\0\t\r\n", 4), "\"\\0\\t\\r\\n\""},
      {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
      {"'/", "\"'/\""},
      {"\xc2\x85\xc2\xad", "\"\\u{85}\\u{ad}\""},  // C1 control, soft hyphen
      {"e\xcc\x81", "\"e\\u{301}\""},              // combining accent
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8", "\"\\u{2028}\""},
      {"a\xc2\xa0"
       "b",
       "\"a\\u{a0}b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.in), c.out) << c.in;
}
