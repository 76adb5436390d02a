/*
 * Checks the OS layer's text conversions against fixed tables: UTF-8 validation and lossy repair,
 * UTF-8 to UTF-16 and back, little-endian UTF-16 byte layout, console output that may be 8-bit or
 * UTF-16LE with a mark, and paths from and to UTF-8. Each parameterized suite has the same parts:
 * a case struct labelled by `what`, a PrintTo that prints only that label, and tests named by row
 * index.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "oslayer/text.hpp"

using namespace std::string_literals;

namespace {

// One row of the UTF-8 table: the input, what utf8_lossy must make of it, and whether
// is_valid_utf8 accepts it. In valid rows lossy equals in.
struct Utf8Case {
  const char* what;
  std::string in;
  std::string lossy;
  bool valid;
};

// gtest finds this overload by argument-dependent lookup, so a failing row is shown by its label
// instead of a dump of its bytes.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.what; }

class Utf8Lossy : public ::testing::TestWithParam<Utf8Case> {};

// Both functions run on the same input, so each row fixes how many replacement characters an
// invalid run becomes and also that the validator rejects it.
TEST_P(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  const auto& c = GetParam();
  EXPECT_EQ(oslayer::utf8_lossy(c.in), c.lossy) << c.what;
  EXPECT_EQ(oslayer::is_valid_utf8(c.in), c.valid) << c.what;
}

// UTF-8 form of U+FFFD, the replacement character that invalid input turns into.
const std::string fffd = "\xEF\xBF\xBD";

// The rows show the counting rule: an overlong, surrogate or out-of-range sequence gives one
// U+FFFD per byte, while a valid start cut short gives one U+FFFD for the whole truncated prefix.
// Tests are named by index because gtest parameter names may hold only letters, digits and
// underscores, and the labels contain spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Lossy,
    ::testing::Values(Utf8Case{"ascii and NUL", "ab\0c"s, "ab\0c"s, true},
                      Utf8Case{"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                               "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
                      Utf8Case{"lone continuation byte", "a\x80z", "a" + fffd + "z", false},
                      Utf8Case{"overlong NUL is two errors", "\xC0\x80", fffd + fffd, false},
                      Utf8Case{"encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd, false},
                      Utf8Case{"truncated three-byte sequence is one error", "\xE2\x82z", fffd + "z", false},
                      Utf8Case{"truncated at the end", "x\xF0\x9F\x98", "x" + fffd, false},
                      Utf8Case{"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd, false},
                      Utf8Case{"0xFF byte", "\xFF", fffd, false}),
    [](const auto& info) { return std::to_string(info.index); });

// U+1F600 lies above U+FFFF, so it must become a surrogate pair and come back unchanged through
// both the lossy and the strict converter.
TEST(Utf16, SurrogatePairsRoundTripAndUnpairedOnesAreReplacedOrRefused) {
  const std::string text = "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80";
  const std::u16string units = oslayer::utf8_to_utf16(text);
  EXPECT_EQ(units, u"Gr\u00FC\u00DF \U0001F600");
  EXPECT_EQ(oslayer::utf16_to_utf8_lossy(units), text);
  EXPECT_EQ(oslayer::utf16_to_utf8_strict(units), text);

  // A high surrogate followed by a letter, a low surrogate at the end, and a lone high surrogate.
  // Strict conversion refuses each one, and lossy conversion puts U+FFFD in its place.
  const std::u16string unpaired[] = {std::u16string(u"a") + char16_t(0xD800) + u"b",
                                     std::u16string(u"a") + char16_t(0xDC00), std::u16string(1, char16_t(0xDBFF))};
  for (const auto& u : unpaired) {
    EXPECT_FALSE(oslayer::utf16_to_utf8_strict(u).has_value());
    EXPECT_NE(oslayer::utf16_to_utf8_lossy(u).find(fffd), std::string::npos);
  }
  // Invalid UTF-8 becomes U+FFFD on the way to UTF-16, never dropped bytes.
  EXPECT_EQ(oslayer::utf8_to_utf16("a\xFF"), u"a\uFFFD");
}

TEST(Utf16, LittleEndianByteLayout) {
  // Each unit is written low byte first, so U+20AC comes out as 0xAC and then 0x20.
  EXPECT_EQ(oslayer::utf16le_bytes(u"A\u20AC"), "A\0\xAC\x20"s);
  EXPECT_EQ(oslayer::utf16le_from_bytes("A\0\xAC\x20"s), u"A\u20AC");
  // A trailing odd byte is dropped here without a replacement. decode_console_output below turns
  // the same cut into U+FFFD.
  EXPECT_EQ(oslayer::utf16le_from_bytes("A\0B"s), u"A");
}

struct ConsoleCase {
  const char* what;
  std::string bytes;
  std::string text;
};

void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.what; }

class ConsoleOutput : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(ConsoleOutput, DecodesEightBitAndUtf16WithMark) {
  EXPECT_EQ(oslayer::decode_console_output(GetParam().bytes), GetParam().text) << GetParam().what;
}

// Only a leading FF FE mark selects UTF-16LE, and the mark itself is not kept. Anything else,
// including a big-endian or UTF-8 mark, is read as 8-bit text: valid UTF-8 passes byte for byte,
// CR CR LF included, and invalid bytes become U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Table, ConsoleOutput,
    ::testing::Values(ConsoleCase{"8-bit output is kept byte for byte",
                                  "ProcessorId  \r\r\nBFEBFBFF000906EA  \r\r\n\r\r\n",
                                  "ProcessorId  \r\r\nBFEBFBFF000906EA  \r\r\n\r\r\n"},
                      ConsoleCase{"empty output", "", ""},
                      ConsoleCase{"invalid 8-bit bytes become U+FFFD", "SN\xE9\r\n", "SN" + fffd + "\r\n"},
                      ConsoleCase{"UTF-16LE with mark",
                                  "\xFF\xFE"
                                  "S\0N\0\r\0\n\0"
                                  "1\0\xE9\0"s,
                                  "SN\r\n1\xC3\xA9"},
                      ConsoleCase{"mark only", "\xFF\xFE", ""},
                      ConsoleCase{"UTF-16LE cut in a unit",
                                  "\xFF\xFE"
                                  "A\0B"s,
                                  "A" + fffd},
                      ConsoleCase{"UTF-16LE unpaired surrogate",
                                  "\xFF\xFE\x00\xD8"
                                  "A\0"s,
                                  fffd + "A"},
                      ConsoleCase{"big-endian mark is not UTF-16LE", "\xFE\xFF\0A"s, fffd + fffd + "\0A"s},
                      ConsoleCase{"UTF-8 mark stays text", "\xEF\xBB\xBFok", "\xEF\xBB\xBFok"}),
    [](const auto& info) { return std::to_string(info.index); });

// Paths from and to UTF-8 text. The expected form is written out in the system's own units (UTF-16 on
// Windows, bytes elsewhere), never converted by the code under test, so a conversion through another
// code page on both sides cannot pass for a right one.
struct PathCase {
  const char* what;
  std::string utf8;
  std::filesystem::path::string_type native;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.what; }

class PathText : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathText, ConvertsBothWaysAndNamesTheSameFolder) {
  const PathCase& c = GetParam();
  EXPECT_EQ(oslayer::path_from_utf8(c.utf8).native(), c.native);
  EXPECT_EQ(oslayer::path_to_utf8(std::filesystem::path(c.native)), c.utf8);
  // A folder made from the text is listed by the file system under that very name.
  const auto base =
      std::filesystem::temp_directory_path() / ("pelmark-path-text-" + std::to_string(std::random_device{}()));
  // The random suffix keeps concurrent runs apart, and any leftover from an earlier run with the
  // same number is cleared first.
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base / oslayer::path_from_utf8(c.utf8));
  std::vector<std::filesystem::path::string_type> names;
  for (const auto& e : std::filesystem::directory_iterator(base)) names.push_back(e.path().filename().native());
  // The folder is removed before the check, so a failing expectation does not leave it behind.
  std::filesystem::remove_all(base);
  EXPECT_EQ(names, std::vector<std::filesystem::path::string_type>{c.native});
}

#ifdef _WIN32
// Pastes L onto the literal so that on Windows it is a wide string of path::string_type. Elsewhere
// the narrow literal is used as it is.
#define PELMARK_NATIVE(s) L##s
#else
#define PELMARK_NATIVE(s) s
#endif

INSTANTIATE_TEST_SUITE_P(Table, PathText,
                         ::testing::Values(PathCase{"ASCII", "Public", PELMARK_NATIVE("Public")},
                                           PathCase{"Latin-1 letter", "Jos\xC3\xA9", PELMARK_NATIVE("Jos\u00E9")},
                                           PathCase{"letters outside Latin-1", "\xC5\x81ucja \xE6\x9D\x8E",
                                                    PELMARK_NATIVE("\u0141ucja \u674E")},
                                           PathCase{"outside the BMP", "x\xF0\x9F\x98\x80",
                                                    PELMARK_NATIVE("x\U0001F600")}),
                         [](const auto& info) { return std::to_string(info.index); });

}  // namespace
