// Text conversions shared by both builds. Text crosses the OS layer as UTF-8
// in std::string; the registry and Win32 store it as UTF-16 (little-endian
// when laid out as bytes).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oslayer {

// UTF-16 to UTF-8. Unpaired surrogates become U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view s);

// UTF-16 to UTF-8, or nothing when `s` holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8_strict(std::u16string_view s);

// UTF-8 to UTF-16. Invalid UTF-8 sequences (including encoded surrogates and
// overlong forms) become U+FFFD, one per maximal invalid subsequence.
std::u16string utf8_to_utf16(std::string_view s);

// UTF-8 bytes with every invalid sequence replaced by U+FFFD (the replacement
// follows the "maximal subpart" practice, as common decoders do).
std::string utf8_lossy(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Little-endian byte layout of UTF-16 text, and back. An odd trailing byte is
// dropped by `utf16le_from_bytes`.
std::string utf16le_bytes(std::u16string_view s);
std::u16string utf16le_from_bytes(std::string_view bytes);

// Decodes what a console program wrote to a pipe. Output that starts with the
// UTF-16LE byte-order mark (FF FE) is UTF-16LE: the mark is dropped and the
// rest is decoded with unpaired surrogates (and an odd last byte) as U+FFFD. Everything else is
// 8-bit text decoded as UTF-8 with invalid sequences as U+FFFD. Some `wmic`
// builds write UTF-16LE with a mark to a pipe while others write 8-bit text;
// this gives the same UTF-8 result for both.
std::string decode_console_output(std::string_view bytes);

// UTF-8 text as a file-system path, and a path as UTF-8 text. On Windows a path is UTF-16 and
// std::filesystem::path's constructor from std::string (and its string()) convert through the ANSI code
// page, which garbles every folder whose name is not ASCII (a user profile such as C:\Users\José):
// paths that come from text, or go into text, are converted with these. Invalid UTF-8 (and, on
// Windows, an unpaired surrogate in a path) becomes U+FFFD. On Linux both are the bytes unchanged.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace oslayer
