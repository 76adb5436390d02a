#pragma once
// The machine identifier: the registry value "MachineID" under HKEY_CURRENT_USER "Software\Ostrivane"
// first, the store entry "id" second, a new time-ordered UUID when neither holds one.
#include <array>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>

#include "framework/result.hpp"
#include "lib/app_error.hpp"
#include "oslayer/system.hpp"
#include "store/store.hpp"

namespace app_lib::sys_metrics {

inline constexpr std::string_view machine_id_key = "Software\\Ostrivane";
inline constexpr std::string_view machine_id_value = "MachineID";

// Creates the key when missing, opens it otherwise (all access). The caller closes it.
oslayer::Result<oslayer::RegKey> open_machine_id_key(oslayer::System& sys);

// Writes "MachineID" as REG_SZ; the key is closed on every path.
oslayer::Status save_machine_id(oslayer::System& sys, std::string_view id);

// Resolves the identifier. A registry value that shows nothing (empty, white space, characters without
// a glyph), and a store entry that is not {"value": <text that shows something>}, count as absent. Fails (and no record may be produced) when the store cannot be opened or a
// new identifier cannot be saved, with the store's text.
fw::Result<std::string, AppError> get_or_create_machine_id(oslayer::System& sys,
                                                           const pelmark::store::StoreBuilder& store);

// UUID version 7: a 48-bit Unix-millisecond timestamp, the version and variant bits, a 42-bit counter
// that orders identifiers made in the same millisecond (seeded at random each new millisecond), and 32
// random bits. One locked state for the whole process.
class UuidV7Generator {
 public:
  UuidV7Generator();
  std::array<std::uint8_t, 16> next(std::uint64_t unix_ms);

 private:
  std::mutex m_;
  std::mt19937_64 rng_;
  std::uint64_t last_ms_ = 0;
  std::uint64_t counter_ = 0;
};

UuidV7Generator& uuid_generator();

// The standard lower-case hyphenated form (8-4-4-4-12).
std::string uuid_text(const std::array<std::uint8_t, 16>& bytes);

// A new identifier stamped with the system clock.
std::string new_machine_id(oslayer::System& sys);

}  // namespace app_lib::sys_metrics
