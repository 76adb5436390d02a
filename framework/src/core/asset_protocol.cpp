/*
 * Turns a web-view request address into an asset answer, with no shared state between the
 * functions. respond calls them in sequence: request_path strips the query and fragment and checks
 * the origin, and candidate_keys expands the still-encoded path into four asset keys. respond then
 * asks the AssetResolver for each key in order and stops at the first hit. content_type picks the
 * type from the leading bytes or, failing that, from the extension.
 */
#include "core/asset_protocol.hpp"

#include <array>
#include <cstring>

namespace fw::asset {
namespace {

// -1 marks a non-hex character, so percent_decode keeps a sequence such as "%zz" unchanged.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool starts_with_bytes(std::span<const std::uint8_t> content, std::string_view sig) {
  return content.size() >= sig.size() && std::memcmp(content.data(), sig.data(), sig.size()) == 0;
}

// Signatures of binary formats the pages carry; checked before the extension.
struct Signature {
  std::string_view bytes;
  std::string_view type;
};
// The first matching entry wins. The explicit lengths matter where a byte is zero: a string_view
// built from a bare literal ends at the first zero byte, so that entry would be empty and would
// match any content.
constexpr std::array<Signature, 7> kSignatures{{
    {std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
    {"wOF2", "application/font-woff"},
    {"wOFF", "application/font-woff"},
    {std::string_view("\xff\xd8\xff", 3), "image/jpeg"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {std::string_view("\x00\x00\x01\x00", 4), "image/vnd.microsoft.icon"},
}};

struct Extension {
  std::string_view ext;
  std::string_view type;
};
// Compared case-sensitively with the text after the last dot, so "IMG.PNG" whose bytes match no
// signature falls to the "text/html" default.
constexpr std::array<Extension, 12> kExtensions{{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"txt", "text/plain"},
    {"svg", "image/svg+xml"},
    {"ico", "image/vnd.microsoft.icon"},
    {"png", "image/png"},
    {"json", "application/json"},
    {"woff", "application/font-woff"},
    {"woff2", "application/font-woff"},
}};

}  // namespace

RequestPath request_path(std::string_view uri) {
  auto cut = uri.find_first_of("?#");
  if (cut != std::string_view::npos) uri = uri.substr(0, cut);
  // substr clamps, so an address shorter than the origin is a mismatch rather than an exception.
  if (uri.substr(0, kOrigin.size()) != kOrigin) return {};
  std::string_view rest = uri.substr(kOrigin.size());
  // "<origin>.evil/..." or "<origin>:1/..." are other origins.
  if (!rest.empty() && rest.front() != '/') return {};
  return {true, std::string(rest)};
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Decoding runs once, so "%2541" becomes "%41", not "A".
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Only one trailing slash is removed, before decoding. "/docs/" gives "/docs", "/docs.html",
// "/docs/index.html", "/index.html". An empty path gives the key "/index.html", which is tried
// first.
std::vector<std::string> candidate_keys(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  std::string_view rest = decoded;
  if (rest.empty())
    rest = "index.html";
  else if (rest.front() == '/')
    rest.remove_prefix(1);
  std::string key = "/" + std::string(rest);
  return {key, key + ".html", key + "/index.html", "/index.html"};
}

// The name is taken after the last "/", so a dot in a directory does not count: "/v1.2/readme" has
// no extension and gives "text/html".
std::string content_type(std::string_view type_path, std::span<const std::uint8_t> content) {
  if (!ends_with(type_path, ".svg")) {
    for (const auto& sig : kSignatures)
      if (starts_with_bytes(content, sig.bytes)) return std::string(sig.type);
  }
  auto slash = type_path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? type_path : type_path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = name.substr(dot + 1);
    for (const auto& e : kExtensions)
      if (e.ext == ext) return std::string(e.type);
  }
  return "text/html";
}

// r starts as 404 with an empty key and is returned unchanged on a bad origin or when every
// candidate misses. fallbacks is the index of the key that answered.
Response respond(std::string_view uri, std::string_view method, const AssetResolver& assets) {
  Response r;
  RequestPath rp = request_path(uri);
  if (!rp.ok) return r;
  auto candidates = candidate_keys(rp.path);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto bytes = assets.get(candidates[i]);
    if (!bytes) continue;
    // The last candidate stands in for an unknown path: its type is that of the page it serves.
    std::string type_path = i + 1 == candidates.size() ? candidates[i] : percent_decode(rp.path);
    r.status = 200;
    r.content_type = content_type(type_path, *bytes);
    r.key = candidates[i];
    r.fallbacks = i;
    // A HEAD answer keeps its status, type and key but drops the bytes.
    if (method != "HEAD") r.body = std::move(*bytes);
    return r;
  }
  return r;
}

}  // namespace fw::asset
