// Identity, security, build and packaging values, and the package information.
#include <charconv>

#include "app_settings/settings.hpp"
#include "framework/panic.hpp"

namespace pelmark::settings {
namespace {

// Only ASCII letters, digits and the hyphen are accepted.
bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A dot-separated list of non-empty identifiers.
bool valid_identifiers(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    // When no dot remains, dot is npos and substr takes the rest of the text. "rc.1" passes;
    // "rc..1", ".rc" and "rc." fail on an empty part.
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!is_ident_char(c)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // Leading zeros are rejected: "0" is accepted, "01" is not.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check rejects trailing characters such as "3a"; a value beyond std::uint64_t fails
  // through ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<fw::SemVer> parse_semver(std::string_view text) {
  fw::SemVer v;
  // Build metadata is cut off first, at the first '+', so a hyphen inside it does not start a
  // prerelease: "1.2.3-rc.1+b-7" gives build "b-7", pre "rc.1" and core "1.2.3".
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    v.build = text.substr(plus + 1);
    if (!valid_identifiers(v.build)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = text.substr(dash + 1);
    if (!valid_identifiers(v.pre)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const std::size_t d1 = text.find('.');
  const std::size_t d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  const auto major = parse_number(text.substr(0, d1));
  const auto minor = parse_number(text.substr(d1 + 1, d2 - d1 - 1));
  const auto patch = parse_number(text.substr(d2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::optional<fw::Url> parse_url(std::string_view text) {
  const std::size_t sep = text.find("://");
  // The scheme must be non-empty and, as checked below, made only of lower-case letters, digits,
  // '+', '-' and '.'.
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  fw::Url u;
  u.scheme = text.substr(0, sep);
  for (char c : u.scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // Without a slash the path is "/"; with one, the path keeps its leading slash.
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // The last colon starts the port: "localhost:3000" gives host "localhost" and port 3000. A port
  // that is empty, exceeds 65535 or contains other characters rejects the whole address.
  if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    std::uint16_t p = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
    u.port = p;
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::nullopt;
  for (char c : authority)
    if (c == ' ' || c == '@' || c == '?' || c == '#') return std::nullopt;
  u.host = authority;
  return u;
}

fw::Config app_config() {
  fw::Config c;
  c.product_name = kProductName;
  c.version = kVersion;
  c.identifier = kIdentifier;
  c.windows = {main_window(), splash_window()};

  // No content-security policy at all: the pages are served as built and the digests stay unused.
  c.security = fw::SecurityConfig{};

  const auto dev_url = parse_url("http://localhost:3000");
  if (!dev_url) fw::panic("the development-server address does not parse");
  c.build.frontend_dist = "../client/out";
  c.build.dev_url = *dev_url;

  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.bundle.linux_release = "1";
  c.bundle.macos_minimum_system_version = "10.13";
  c.bundle.ios_minimum_system_version = "14.0";
  c.bundle.android_min_sdk_version = 24;
  c.bundle.dmg_window_size = {660, 400};
  c.bundle.dmg_app_position = {180, 170};
  c.bundle.dmg_applications_folder_position = {480, 170};
  return c;
}

fw::PackageInfo package_info() {
  fw::PackageInfo p;
  p.name = kProductName;
  p.version = kVersion;
  // The same constant is stored as text and parsed, so the two fields agree.
  const auto v = parse_semver(kVersion);
  if (!v) fw::panic("the package version does not parse");
  p.semver = *v;
  p.crate_name = kPackageName;
  p.authors = "the Pelmark authors";
  p.description = "Readies an exam-centre workstation for registration";
  return p;
}

}  // namespace pelmark::settings
