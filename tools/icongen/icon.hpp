// The default window icon from the application's icon file: decoded, laid on an opaque ground and
// written out as the source of a function that returns the pixels.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace icongen {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

// 8-bit RGBA rows, top to bottom.
struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// Reads a PNG file of any colour type as 8-bit RGBA. Throws std::runtime_error naming the file when it
// cannot be read or is no PNG.
Image read_png(const std::filesystem::path& file);

// Every pixel laid over `ground` (source-over, rounded to the nearest value) and made fully opaque.
Image flatten(const Image& image, Rgb ground);

// Parses "r,g,b" (each 0 to 255). Throws std::runtime_error otherwise.
Rgb parse_rgb(const std::string& text);

// The source of `function` (a qualified name) returning the pixels as std::span<const std::uint8_t>.
std::string emit_source(const Image& image, const std::string& function, const std::string& from);

}  // namespace icongen
