/*
 * Reads and writes registry values through a System, converting between UTF-8 text and the
 * UTF-16LE bytes the registry holds, and between DWORDs and their four little-endian bytes. Text
 * reads retry with a larger buffer while the system reports more data, then check the value type
 * before decoding. The writers build the stored byte layouts, including terminating NULs, and pass
 * them on with the matching type. Sub-key listing walks indexes from zero until the system reports
 * the end.
 */
#include "oslayer/registry.hpp"

#include <algorithm>

#include "oslayer/text.hpp"

namespace oslayer {
namespace {

std::u16string units_of(const std::vector<std::uint8_t>& data, std::uint32_t size) {
  return utf16le_from_bytes(std::string_view(reinterpret_cast<const char*>(data.data()), size));
}

}  // namespace

Result<std::string> reg_read_text(System& sys, RegKey key, std::string_view value_name) {
  // The loop below repeats the query until the buffer is big enough; every status other than
  // more_data ends it.
  std::vector<std::uint8_t> buf(reg_text_initial_buffer);
  RegQuery q;
  for (;;) {
    q = sys.reg_query_value(key, value_name, buf);
    if (q.status != Status::more_data) break;
    // Grow to what the call asked for, and at least double, in case the value
    // grew between the calls.
    std::size_t want = std::max<std::size_t>(q.size, buf.size() * 2);
    buf.resize(want);
  }
  if (q.status != Status::ok) return q.status;
  if (q.type != RegValueType::sz && q.type != RegValueType::expand_sz && q.type != RegValueType::multi_sz)
    return Status::unsupported_type;
  // The reported size is clamped to the buffer, so decoding never reads past what was filled.
  std::u16string units = units_of(buf, std::min<std::uint32_t>(q.size, buf.size()));
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  // Trailing NULs are already trimmed, so only the separators remain: "a\0b\0\0" becomes "a\nb".
  if (q.type == RegValueType::multi_sz)
    for (auto& u : units)
      if (u == u'\0') u = u'\n';
  return utf16_to_utf8_lossy(units);
}

Result<std::uint32_t> reg_read_dword(System& sys, RegKey key, std::string_view value_name) {
  std::uint8_t buf[4] = {};
  RegQuery q = sys.reg_query_value(key, value_name, buf);
  // A value longer than four bytes is not a DWORD here, so no larger buffer is tried.
  if (q.status == Status::more_data) return Status::unsupported_type;
  if (q.status != Status::ok) return q.status;
  if (q.type != RegValueType::dword || q.size != 4) return Status::unsupported_type;
  // Little-endian assembly: bytes 01 00 00 00 give 1, and 00 01 00 00 give 256.
  return std::uint32_t{buf[0]} | std::uint32_t{buf[1]} << 8 | std::uint32_t{buf[2]} << 16 | std::uint32_t{buf[3]} << 24;
}

std::vector<std::uint8_t> reg_sz_data(std::string_view text) {
  std::u16string units = utf8_to_utf16(text);
  // The stored data includes the terminating NUL.
  units.push_back(u'\0');
  std::string bytes = utf16le_bytes(units);
  return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> reg_multi_sz_data(const std::vector<std::string>& texts) {
  std::u16string units;
  for (const auto& t : texts) {
    units += utf8_to_utf16(t);
    units.push_back(u'\0');
  }
  // The final NUL ends the list, so an empty list is stored as a single NUL.
  units.push_back(u'\0');
  std::string bytes = utf16le_bytes(units);
  return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> reg_dword_data(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

Status reg_set_text(System& sys, RegKey key, std::string_view value_name, std::string_view text) {
  return sys.reg_set_value(key, value_name, RegValueType::sz, reg_sz_data(text));
}

Status reg_set_dword(System& sys, RegKey key, std::string_view value_name, std::uint32_t value) {
  return sys.reg_set_value(key, value_name, RegValueType::dword, reg_dword_data(value));
}

std::vector<std::string> reg_sub_key_names(System& sys, RegKey key) {
  std::vector<std::string> names;
  for (std::uint32_t index = 0;; ++index) {
    std::string name;
    Status s = sys.reg_enum_key(key, index, name);
    // Any other status skips that index and goes on to the next one.
    if (s == Status::ok)
      names.push_back(std::move(name));
    else if (s == Status::no_more_items || s == Status::invalid_handle)
      break;  // the end, or a key that can never be walked
  }
  return names;
}

}  // namespace oslayer
