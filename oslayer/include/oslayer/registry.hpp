// Registry reads and writes built on the raw System calls, shared by both
// builds and by fakes (they only need the raw calls).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "oslayer/system.hpp"

namespace oslayer {

// Closes an opened key when it goes out of scope (never a predefined root).
class RegKeyGuard {
 public:
  RegKeyGuard() = default;
  RegKeyGuard(System& sys, RegKey key) : sys_(&sys), key_(key) {}
  RegKeyGuard(const RegKeyGuard&) = delete;
  RegKeyGuard& operator=(const RegKeyGuard&) = delete;
  RegKeyGuard(RegKeyGuard&& o) noexcept : sys_(o.sys_), key_(o.key_) { o.sys_ = nullptr; }
  RegKeyGuard& operator=(RegKeyGuard&& o) noexcept {
    if (this != &o) {
      reset();
      sys_ = o.sys_;
      key_ = o.key_;
      o.sys_ = nullptr;
    }
    return *this;
  }
  ~RegKeyGuard() { reset(); }

  RegKey get() const { return key_; }
  explicit operator bool() const { return sys_ != nullptr; }
  // Closes now; returns reg_close_key's status (ok when nothing was held).
  Status reset() {
    Status s = Status::ok;
    if (sys_ != nullptr) s = sys_->reg_close_key(key_);
    sys_ = nullptr;
    return s;
  }

 private:
  System* sys_ = nullptr;
  RegKey key_{};
};

// The initial buffer of the registry text read, in bytes.
inline constexpr std::uint32_t reg_text_initial_buffer = 2048;

// The registry text read: RegQueryValueExW into a 2048-byte buffer, enlarged
// and repeated while the call reports more_data. REG_SZ, REG_EXPAND_SZ (not
// expanded) and REG_MULTI_SZ are accepted; any other type gives
// unsupported_type. The data is decoded from UTF-16LE with unpaired
// surrogates as U+FFFD, trailing NULs are removed, and for REG_MULTI_SZ the
// remaining NULs become line feeds. A missing value gives file_not_found;
// other errors are passed on.
Result<std::string> reg_read_text(System& sys, RegKey key, std::string_view value_name);

// Reads a REG_DWORD value. Another type, or data that is not 4 bytes, gives
// unsupported_type; a missing value file_not_found.
Result<std::uint32_t> reg_read_dword(System& sys, RegKey key, std::string_view value_name);

// The REG_SZ / REG_EXPAND_SZ data of a text: UTF-16LE with the terminating
// NUL, whose size counts it.
std::vector<std::uint8_t> reg_sz_data(std::string_view text);

// The REG_MULTI_SZ data of a list of texts (each NUL-terminated, then a final NUL).
std::vector<std::uint8_t> reg_multi_sz_data(const std::vector<std::string>& texts);

// The REG_DWORD data of a number (4 bytes little-endian).
std::vector<std::uint8_t> reg_dword_data(std::uint32_t value);

// RegSetValueExW with REG_SZ and reg_sz_data(text).
Status reg_set_text(System& sys, RegKey key, std::string_view value_name, std::string_view text);

// RegSetValueExW with REG_DWORD.
Status reg_set_dword(System& sys, RegKey key, std::string_view value_name, std::uint32_t value);

// Names of all sub-keys: reg_enum_key at 0, 1, 2, ... until no_more_items.
// Indexes that fail otherwise (a name that is not valid UTF-16, say) are
// skipped. An unusable key gives an empty list.
std::vector<std::string> reg_sub_key_names(System& sys, RegKey key);

}  // namespace oslayer
