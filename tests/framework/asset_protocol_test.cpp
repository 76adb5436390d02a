#include <gtest/gtest.h>

#include <string>

#include "core/asset_protocol.hpp"
#include "framework/memory_assets.hpp"

namespace {

using fw::asset::respond;

// These leading bytes are what content_type takes as image/png under any extension except ".svg",
// followed by "rest"; because the content is not text, its GET body is compared byte for byte in
// BinaryBodiesAreTheStoredBytes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

// Each call builds a fresh store, so no test sees another's state. Keys start with "/". "/a b.txt"
// holds a raw space so that "%20" in a URI must be decoded to find it. The favicon body is built
// with an explicit length because it contains zero bytes, which a plain C-string constructor would
// stop at: 4 bytes plus "ico" gives 7.
fw::MemoryAssets site() {
  return fw::MemoryAssets{
      {"/index.html", "<index>"},   {"/splash.html", "<splash>"},
      {"/server.html", "<server>"}, {"/stats.txt", "stats payload"},
      {"/404.html", "<not found>"}, {"/logo.png", kPng},
      {"/font.woff2", "wOF2...."},  {"/app.js", "js"},
      {"/style.css", "css"},        {"/favicon.ico", std::string("\x00\x00\x01\x00", 4) + "ico"},
      {"/icon.svg", "<svg/>"},      {"/docs/index.html", "<docs>"},
      {"/a b.txt", "spaced"},
  };
}

// One request and its expected answer; the rows that expect 404 give empty strings for key, type
// and body, since nothing was resolved.
struct Case {
  const char* uri;
  const char* method;
  int status;
  const char* key;
  const char* type;
  const char* body;
};

class AssetRequest : public ::testing::TestWithParam<Case> {};

// Each expectation streams the URI so a failing row can be told apart from the others.
TEST_P(AssetRequest, AnswersFromTheResolver) {
  const Case& c = GetParam();
  auto assets = site();
  auto r = respond(c.uri, c.method, assets);
  EXPECT_EQ(r.status, c.status) << c.uri;
  EXPECT_EQ(r.key, c.key) << c.uri;
  EXPECT_EQ(r.content_type, c.type) << c.uri;
  EXPECT_EQ(std::string(r.body.begin(), r.body.end()), c.body) << c.uri;
}

// The rows show that query and fragment are dropped and that a path without an extension is tried
// with ".html" or "/index.html". They also show that "%2E" is decoded to "." before lookup, and
// that HEAD gives the type with an empty body. The test names are built from the index because
// URIs contain characters that are not allowed in gtest names.
INSTANTIATE_TEST_SUITE_P(
    Paths, AssetRequest,
    ::testing::Values(Case{"app://localhost/", "GET", 200, "/index.html", "text/html", "<index>"},
                      Case{"app://localhost", "GET", 200, "/index.html", "text/html", "<index>"},
                      Case{"app://localhost/index.html", "GET", 200, "/index.html", "text/html", "<index>"},
                      Case{"app://localhost/splash", "GET", 200, "/splash.html", "text/html", "<splash>"},
                      Case{"app://localhost/server/", "GET", 200, "/server.html", "text/html", "<server>"},
                      Case{"app://localhost/stats.txt?x=1", "GET", 200, "/stats.txt", "text/plain", "stats payload"},
                      Case{"app://localhost/stats.txt#part", "GET", 200, "/stats.txt", "text/plain", "stats payload"},
                      Case{"app://localhost/splash?_rsc=1#x", "GET", 200, "/splash.html", "text/html", "<splash>"},
                      // Unknown paths show the main page, as a page, whatever their extension.
                      Case{"app://localhost/nothing-here", "GET", 200, "/index.html", "text/html", "<index>"},
                      Case{"app://localhost/nothing-here.txt", "GET", 200, "/index.html", "text/html", "<index>"},
                      Case{"app://localhost/404.html", "GET", 200, "/404.html", "text/html", "<not found>"},
                      Case{"app://localhost/docs", "GET", 200, "/docs/index.html", "text/html", "<docs>"},
                      Case{"app://localhost/a%20b.txt", "GET", 200, "/a b.txt", "text/plain", "spaced"},
                      Case{"app://localhost/logo%2Epng", "HEAD", 200, "/logo.png", "image/png", ""},
                      Case{"app://localhost/font.woff2", "GET", 200, "/font.woff2", "application/font-woff",
                           "wOF2...."},
                      Case{"app://localhost/app.js", "GET", 200, "/app.js", "text/javascript", "js"},
                      Case{"app://localhost/style.css", "GET", 200, "/style.css", "text/css", "css"},
                      Case{"app://localhost/icon.svg", "GET", 200, "/icon.svg", "image/svg+xml", "<svg/>"},
                      Case{"app://localhost/favicon.ico", "HEAD", 200, "/favicon.ico", "image/vnd.microsoft.icon", ""},
                      Case{"app://localhost/splash", "HEAD", 200, "/splash.html", "text/html", ""},
                      // Other origins are not the application's.
                      Case{"app://localhost.evil/index.html", "GET", 404, "", "", ""},
                      Case{"app://other/index.html", "GET", 404, "", "", ""},
                      Case{"http://localhost/index.html", "GET", 404, "", "", ""}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Cases with binary bodies are checked here instead of by text.
TEST(AssetRequest, BinaryBodiesAreTheStoredBytes) {
  auto assets = site();
  auto png = respond("app://localhost/logo.png", "GET", assets);
  EXPECT_EQ(std::string(png.body.begin(), png.body.end()), kPng);
  auto ico = respond("app://localhost/favicon.ico", "GET", assets);
  // 4 stored bytes plus "ico" make 7, so the zero bytes were kept and not cut off.
  EXPECT_EQ(ico.body.size(), 7u);
}

// Without "/index.html" the fallback for an unknown path has nothing to serve, so the answer is
// 404 with an empty body. A path that resolves directly ("/splash" to "/splash.html") still
// answers 200.
TEST(AssetRequest, NoCandidateIsNotFound) {
  fw::MemoryAssets without_index{{"/splash.html", "<splash>"}};
  auto r = respond("app://localhost/missing", "GET", without_index);
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(respond("app://localhost/splash", "GET", without_index).status, 200);
}

TEST(AssetCandidates, InOrder) {
  using V = std::vector<std::string>;
  // The order is the exact path, then with ".html" added, then with "/index.html" added, then the
  // main page; "/docs" in the cases above resolves through the third of these.
  EXPECT_EQ(fw::asset::candidate_keys("/server"), (V{"/server", "/server.html", "/server/index.html", "/index.html"}));
  EXPECT_EQ(fw::asset::candidate_keys("")[0], "/index.html");
  EXPECT_EQ(fw::asset::candidate_keys("/")[0], "/index.html");
  // "%41" is decoded to "A", while "%zz" (not hex) and the truncated "%4" are kept as they are.
  EXPECT_EQ(fw::asset::candidate_keys("/x%41%zz%4")[0], "/xA%zz%4");  // bad escapes stay
}

struct TypeCase {
  const char* path;
  std::string content;
  const char* type;
};

// The leading bytes win over the extension: kPng is image/png even as ".bin" or ".txt". ".svg" is
// the exception and is never taken from the bytes. "wOFF" gives the font type with no extension at
// all. Without a known signature the extension decides, and no extension or an unknown one gives
// text/html. Only a dot in the last path segment counts as an extension.
TEST(AssetContentType, SignatureFirstThenExtension) {
  const TypeCase cases[] = {
      {"/picture.bin", kPng, "image/png"},
      {"/picture.txt", kPng, "image/png"},
      {"/drawing.svg", kPng, "image/svg+xml"},  // never sniffed
      {"/font", "wOFF....", "application/font-woff"},
      {"/no-extension", "hello", "text/html"},
      {"/unknown.xyz", "hello", "text/html"},
      {"/dir.d/file", "hello", "text/html"},  // a dot in a folder name is no extension
      {"/data.json", "{}", "application/json"},
      {"/page.txt", "plain", "text/plain"},
  };
  for (const auto& c : cases) {
    // content_type takes the content as a byte vector, so the test string is copied into one.
    std::vector<std::uint8_t> bytes(c.content.begin(), c.content.end());
    EXPECT_EQ(fw::asset::content_type(c.path, bytes), c.type) << c.path;
  }
}

}  // namespace
