#pragma once
// The application's asset protocol without the web view: from a request address to the answer. The
// backend only copies the answer into its response object.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/context.hpp"

namespace fw::asset {

// The one origin each build serves its pages under; every origin check, grant and page address of a
// build reads it. Windows: the web view's plain-HTTP local origin, a virtual host answered by the
// backend's resource filter. It is a secure context ("*.localhost" is potentially trustworthy), so the
// runtime can grant it access to the local network, and it is plain HTTP, so the pages' request to the
// registration server over plain HTTP meets no mixed-content block. The host build: the custom scheme
// that WebKitGTK serves.
#ifdef _WIN32
inline constexpr std::string_view kOrigin = "http://app.localhost";
#else
inline constexpr std::string_view kScheme = "app";
inline constexpr std::string_view kOrigin = "app://localhost";
#endif

// The path of a request address: cut at the first "?" or "#", with the origin removed. An address of
// another scheme or host gives nothing (has_value false is told by `ok`).
struct RequestPath {
  bool ok = false;
  std::string path;  // still percent-encoded, begins with "/" or is empty
};
RequestPath request_path(std::string_view uri);

// Percent-decodes `text`; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// The asset keys to try for a path, in order: the path's key, + ".html", + "/index.html", "/index.html".
std::vector<std::string> candidate_keys(std::string_view path);

// The content type of an answer: a known signature at the start of the content first (never for a
// path ending in ".svg"), else the extension of `type_path`; no known extension gives "text/html".
std::string content_type(std::string_view type_path, std::span<const std::uint8_t> content);

struct Response {
  int status = 404;
  std::string content_type;
  std::vector<std::uint8_t> body;  // empty for HEAD
  std::string key;                 // the asset key that answered; empty when none did
  std::size_t fallbacks = 0;       // how many candidates were tried before the one that answered
};

// Answers one request of the web view. Every found asset is status 200; no candidate is 404.
Response respond(std::string_view uri, std::string_view method, const AssetResolver& assets);

}  // namespace fw::asset
