#pragma once
// Unicode text helpers for names read from the system: white-space trimming and lower-casing with the
// full Unicode mapping (including the final-sigma rule). Input is UTF-8; invalid bytes are kept as
// they are.
#include <string>
#include <string_view>

namespace app_lib::sys_metrics {

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// `text` without leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view text);

// True for the code points with the Unicode Default_Ignorable_Code_Point property: those a text shows
// nothing for (zero-width spaces and joiners, direction marks, variation selectors, U+FEFF, fillers).
bool is_default_ignorable(char32_t c);

// True when `text` shows nothing: it is empty or holds only white space and default-ignorable code
// points (a byte that is not valid UTF-8 shows, as U+FFFD).
bool shows_nothing(std::string_view text);

// `text` mapped to lower case, code point by code point, as Unicode's full lower-case mapping says.
std::string to_lower_unicode(std::string_view text);

// The debug form of a text: in double quotes; a backslash before a quote or a backslash; \0, \t, \r and
// \n; every other control, non-printable or combining code point as \u{hex} in lower case; the rest
// unchanged. A byte that is not valid UTF-8 is written as U+FFFD.
std::string debug_text(std::string_view text);

}  // namespace app_lib::sys_metrics
