// The program's embedded table against the folder it was made from, through the asset protocol.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/asset_protocol.hpp"
#include "framework/assets.hpp"

namespace app_lib {
// Defined outside this test; the fixture builds its table from the descriptor it returns.
fw::EmbeddedAssetDescriptor embedded_asset_descriptor();
}

namespace {
namespace fs = std::filesystem;

// Keys each regular file under PAGES_DIR by its path relative to that folder, with a leading slash
// and '/' separators on every platform, so PAGES_DIR/_next/a.js becomes "/_next/a.js"; the tests
// look the table up under these same keys.
std::map<std::string, std::vector<std::uint8_t>> package_files() {
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const auto& e : fs::recursive_directory_iterator(PAGES_DIR)) {
    // Directories are skipped, so the map's size counts files only, as asset_entries is compared
    // against it.
    if (!e.is_regular_file()) continue;
    // Binary mode keeps line endings as stored, so the byte-for-byte comparison matches on every
    // platform.
    std::ifstream in(e.path(), std::ios::binary);
    files["/" + fs::relative(e.path(), PAGES_DIR).generic_string()] = {std::istreambuf_iterator<char>(in),
                                                                       std::istreambuf_iterator<char>()};
  }
  return files;
}

// The route tests below need the real client build and skip when the pages folder holds
// placeholders instead.
bool is_real_package() { return fs::path(PAGES_DIR) == fs::path(CLIENT_OUT_DIR); }

// Percent-encodes what a web view would encode in a path.
std::string encode_path(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : key) {
    // Casting to unsigned char keeps bytes above 0x7F from reaching isalnum as negative values.
    if (std::isalnum(c) || std::string_view("/-._~").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble first: a space, 0x20, becomes "%20" (0x20 >> 4 = 2, 0x20 & 15 = 0).
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

class PackageTable : public ::testing::Test {
 protected:
  // Each test gets a fresh table and a fresh read of the folder.
  fw::EmbeddedAssetTable table{app_lib::embedded_asset_descriptor()};
  std::map<std::string, std::vector<std::uint8_t>> files = package_files();
};

TEST_F(PackageTable, EveryFileByteForByte) {
  // ASSERT stops the test here, since per-key checks on a table of the wrong size would only
  // repeat the mismatch.
  ASSERT_EQ(table.descriptor().asset_entries.count, files.size());
  // One displacement per five entries, rounded up: 12 files give (12 + 4) / 5 = 3.
  EXPECT_EQ(table.descriptor().asset_displacements.count, (files.size() + 4) / 5);
  for (const auto& [key, bytes] : files) {
    SCOPED_TRACE(key);
    EXPECT_EQ(table.get(key), bytes);
    // Served under its own name, without any fallback and unchanged (no policy, nonce or digest added).
    const auto r = fw::asset::respond(std::string(fw::asset::kOrigin) + encode_path(key), "GET", table);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.key, key);
    EXPECT_EQ(r.fallbacks, 0u);
    EXPECT_EQ(r.body, bytes);
  }
}

TEST_F(PackageTable, OneDigestPerScript) {
  std::size_t scripts = 0;
  // Only keys ending in ".js" count as scripts.
  for (const auto& [key, _] : files) scripts += key.ends_with(".js") ? 1 : 0;
  EXPECT_EQ(table.descriptor().global_script_hashes.count, scripts);
  EXPECT_EQ(table.script_hashes("/index.html").size(), scripts);
  for (const auto& h : table.script_hashes("/index.html")) {
    // "'sha256-" is 8 characters, a 32-byte digest encodes to 44 base64 characters ending in one
    // '=' pad, and the closing quote makes 53.
    EXPECT_EQ(h.text_len, 53u);
    EXPECT_TRUE(h.view().starts_with("'sha256-") && h.view().ends_with("='"));
  }
}

TEST_F(PackageTable, RoutesAndFallbacks) {
  if (!is_real_package()) GTEST_SKIP() << "placeholder pages are embedded";
  const struct {
    const char* path;  // after the origin
    const char* key;
    const char* type;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/splash", "/splash.html", "text/html"},
      {"/server", "/server.html", "text/html"},
      {"/server/", "/server.html", "text/html"},
      {"/stats", "/stats.html", "text/html"},
      {"/stats.html", "/stats.html", "text/html"},
      {"/stats.txt?x=1", "/stats.txt", "text/plain"},
      {"/server.txt?_rsc=abc#top", "/server.txt", "text/plain"},
      {"/server.txt", "/server.txt", "text/plain"},
      {"/index.txt", "/index.txt", "text/plain"},
      {"/splash.txt", "/splash.txt", "text/plain"},
      {"/nothing-here", "/index.html", "text/html"},
      {"/nothing-here.txt", "/index.html", "text/html"},
      {"/404.html", "/404.html", "text/html"},
      {"/logo.png", "/logo.png", "image/png"},
      {"/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon"},
      {"/%73plash", "/splash.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // files.at throws if a case names a key missing from the folder, which fails the test rather
    // than comparing against an empty body.
    const auto r = fw::asset::respond(std::string(fw::asset::kOrigin) + c.path, "GET", table);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.key, c.key);
    EXPECT_EQ(r.content_type, c.type);
    EXPECT_EQ(r.body, files.at(c.key));
  }
}

TEST_F(PackageTable, NoFallbackLeadsToTheNotFoundPage) {
  if (!is_real_package()) GTEST_SKIP() << "placeholder pages are embedded";
  // Near misses of the not-found page's name, a path under a real page, and "/404.html" inside a
  // query string must never be answered with that page.
  for (const char* path : {"/missing", "/404.htm", "/_next/none.js", "/server/extra", "/a?b=/404.html"}) {
    const auto r = fw::asset::respond(std::string(fw::asset::kOrigin) + path, "GET", table);
    EXPECT_NE(r.key, "/404.html") << path;
  }
}

TEST_F(PackageTable, ContentTypesByKind) {
  if (!is_real_package()) GTEST_SKIP() << "placeholder pages are embedded";
  std::map<std::string, int> kinds;
  for (const auto& [key, bytes] : files) {
    // Stays null for kinds not listed, such as ".ico", and those files are skipped below.
    const char* want = nullptr;
    if (key.ends_with(".js"))
      want = "text/javascript";
    else if (key.ends_with(".css"))
      want = "text/css";
    else if (key.ends_with(".woff2") || key.ends_with(".woff"))
      want = "application/font-woff";
    else if (key.ends_with(".html"))
      want = "text/html";
    else if (key.ends_with(".txt"))
      want = "text/plain";
    else if (key.ends_with(".png"))
      want = "image/png";
    else if (key.ends_with(".svg"))
      want = "image/svg+xml";
    if (want == nullptr) continue;
    // Tallied so the checks at the end fail when the package lacks scripts, fonts or styles,
    // instead of the loop passing with nothing checked.
    ++kinds[want];
    // Encoded as in EveryFileByteForByte so names with reserved characters still reach their own
    // key.
    const auto r = fw::asset::respond(std::string(fw::asset::kOrigin) + encode_path(key), "GET", table);
    EXPECT_EQ(r.content_type, want) << key;
  }
  EXPECT_GT(kinds["text/javascript"], 0);
  EXPECT_GT(kinds["application/font-woff"], 0);
  EXPECT_GT(kinds["text/css"], 0);
}

}  // namespace
