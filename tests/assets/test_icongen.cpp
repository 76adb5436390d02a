// The window-icon generator: how it lays an icon on the ground, what it refuses, and that the program's
// default window icon is the application's 32 x 32 icon file made so.
#include <gtest/gtest.h>

#include <png.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "icon.hpp"

namespace app_lib {
// Declared here so the test can link against the generated icon array without including its
// header.
std::span<const std::uint8_t> default_window_icon_rgba();
}

namespace {
namespace fs = std::filesystem;

fs::path scratch() {
  fs::path d = fs::path(SCRATCH_DIR) / "icongen";
  fs::create_directories(d);
  return d;
}

// A PNG of `side` x `side` pixels, all of colour `rgba` except the first four.
fs::path write_png(const std::string& name, std::uint32_t side, std::array<std::uint8_t, 16> first_four,
                   std::array<std::uint8_t, 4> rest) {
  // Pixels are laid out row by row, four bytes each; index i picks the first four pixels from
  // first_four, which holds them as four RGBA quadruples.
  std::vector<std::uint8_t> pixels;
  for (std::uint32_t i = 0; i < side * side; ++i)
    for (int c = 0; c < 4; ++c) pixels.push_back(i < 4 ? first_four[i * 4 + c] : rest[c]);
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = side;
  png.height = side;
  png.format = PNG_FORMAT_RGBA;
  const fs::path file = scratch() / name;
  // A row stride of 0 lets libpng derive it from the width and format.
  EXPECT_TRUE(png_image_write_to_file(&png, file.string().c_str(), 0, pixels.data(), 0, nullptr)) << png.message;
  return file;
}

int run_icongen(const fs::path& input, const fs::path& output, const std::string& size = "32") {
  // Paths are wrapped in double quotes so spaces survive the shell; standard error is discarded so
  // refused runs stay quiet.
  const std::string cmd = std::string("\"") + ICONGEN_EXE + "\" --input \"" + input.string() + "\" --output \"" +
                          output.string() + "\" --function test::icon --size " + size +
                          " --ground 240,240,240 2>/dev/null";
  // The shell's status, which is 0 only when the generator succeeded.
  return std::system(cmd.c_str());
}

TEST(Icongen, LaysEachPixelOnTheGroundAndMakesItOpaque) {
  // Transparent, opaque, half-covered black and half-covered white, then transparent everywhere.
  const fs::path png =
      write_png("cases.png", 32, {0, 0, 0, 0, 37, 99, 235, 255, 0, 0, 0, 128, 255, 255, 255, 128}, {9, 9, 9, 0});
  const icongen::Image flat = icongen::flatten(icongen::read_png(png), icongen::Rgb{240, 240, 240});
  ASSERT_EQ(flat.rgba.size(), 32u * 32u * 4u);
  const std::vector<std::uint8_t> first(flat.rgba.begin(), flat.rgba.begin() + 16);
  // Each covered pixel is blended with the ground and rounded: black at alpha 128 gives
  // 240·127/255 ≈ 119.5 → 120, and white gives (255·128 + 240·127)/255 ≈ 247.5 → 248.
  EXPECT_EQ(first,
            (std::vector<std::uint8_t>{240, 240, 240, 255, 37, 99, 235, 255, 120, 120, 120, 255, 248, 248, 248, 255}));
  // From byte 16 on, every pixel was fully transparent, so it must become 240,240,240,255, whose
  // channels add up to 975.
  for (std::size_t i = 16; i < flat.rgba.size(); i += 4)
    ASSERT_EQ(flat.rgba[i] + flat.rgba[i + 1] + flat.rgba[i + 2] + flat.rgba[i + 3], 3 * 240 + 255) << i / 4;
}

TEST(Icongen, WritesTheSourceOrRefusesWithoutOutput) {
  const fs::path good = write_png("good.png", 32, {}, {1, 2, 3, 255});
  const fs::path small = write_png("small.png", 16, {}, {1, 2, 3, 255});
  const fs::path not_png = scratch() / "not.png";
  std::ofstream(not_png) << "GIF89a";
  struct Case {
    const char* name;
    fs::path input;
    bool ok;
  };
  // Only a readable PNG of exactly the requested 32 x 32 size is accepted; a smaller image, a
  // non-PNG file and a missing file are refused.
  const Case cases[] = {{"32 x 32", good, true},
                        {"16 x 16", small, false},
                        {"no PNG", not_png, false},
                        {"missing", scratch() / "missing.png", false}};
  for (const auto& c : cases) {
    const fs::path out = scratch() / (std::string("out-") + c.name + ".cpp");
    fs::remove(out);
    EXPECT_EQ(run_icongen(c.input, out) == 0, c.ok) << c.name;
    EXPECT_EQ(fs::exists(out), c.ok) << c.name;
    // Neither success nor failure may leave the temporary file behind.
    EXPECT_FALSE(fs::exists(out.string() + ".tmp")) << c.name;
    if (!c.ok) continue;
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("namespace test {"), std::string::npos);
    EXPECT_NE(text.find("std::span<const std::uint8_t> icon() { return kPixels; }"), std::string::npos);
    // The four transparent pixels on the ground, then the opaque rest unchanged.
    EXPECT_NE(text.find("kPixels[4096] = {\n    240, 240, 240, 255, 240, 240, 240, 255,"), std::string::npos);
    EXPECT_NE(text.find("\n    1, 2, 3, 255, 1, 2, 3, 255,"), std::string::npos);
  }
}

TEST(Icongen, ProgramIconIsTheApplicationIconFileOnTheGround) {
  const icongen::Image flat =
      icongen::flatten(icongen::read_png(fs::path(ICONS_DIR) / "32x32.png"), icongen::Rgb{240, 240, 240});
  const auto made = app_lib::default_window_icon_rgba();
  ASSERT_EQ(made.size(), 4096u);
  // The generated default icon must equal the application's 32 x 32 icon file flattened onto the
  // same ground here.
  EXPECT_TRUE(std::equal(made.begin(), made.end(), flat.rgba.begin(), flat.rgba.end()));
}

}  // namespace
