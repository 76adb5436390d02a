#include "sys_metrics/machine_id.hpp"

#include <mutex>

#include "oslayer/registry.hpp"
#include "sys_metrics/unicode_text.hpp"

namespace app_lib::sys_metrics {

oslayer::Result<oslayer::RegKey> open_machine_id_key(oslayer::System& sys) {
  oslayer::RegKey key;
  auto status = sys.reg_create_key(oslayer::hkey_current_user, machine_id_key, oslayer::RegAccess::all_access, key);
  if (status != oslayer::Status::ok) return status;
  return key;
}

oslayer::Status save_machine_id(oslayer::System& sys, std::string_view id) {
  auto key = open_machine_id_key(sys);
  if (!key.ok()) return key.status;
  oslayer::RegKeyGuard guard(sys, key.value);
  return oslayer::reg_set_text(sys, key.value, machine_id_value, id);
}

namespace {

// One resolution at a time in the whole process: two overlapping collections would otherwise both find
// neither copy and each make an identifier of its own.
std::mutex machine_id_mutex;

}  // namespace

fw::Result<std::string, AppError> get_or_create_machine_id(oslayer::System& sys,
                                                           const pelmark::store::StoreBuilder& builder) {
  std::lock_guard lock(machine_id_mutex);
  // A text that shows nothing (empty, white space, characters without a glyph such as U+200B or U+FEFF)
  // identifies nothing: it counts as absent in both places, as the summary page would show it blank.
  if (auto key = open_machine_id_key(sys); key.ok()) {
    oslayer::RegKeyGuard guard(sys, key.value);
    auto text = oslayer::reg_read_text(sys, key.value, machine_id_value);
    if (text.ok() && !shows_nothing(text.value)) return std::move(text.value);
  }

  auto opened = builder.build();
  if (!opened.ok()) return fw::Err{AppError::Internal(opened.error().display())};
  auto& store = opened.value();

  // Only {"value": "<text>"} holds an identifier; any other entry is replaced by a new one.
  if (auto stored = store->get("id"); stored && stored->is_object()) {
    if (auto value = stored->find("value"); value != stored->end() && value->is_string()) {
      std::string id = value->get<std::string>();
      if (!shows_nothing(id)) {
        (void)save_machine_id(sys, id);
        return id;
      }
    }
  }

  std::string id = new_machine_id(sys);
  store->set("id", fw::json{{"value", id}});
  if (auto saved = store->save(); !saved.ok()) return fw::Err{AppError::Internal(saved.error().display())};
  (void)save_machine_id(sys, id);
  return id;
}

UuidV7Generator::UuidV7Generator() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
  rng_.seed(seed);
}

std::array<std::uint8_t, 16> UuidV7Generator::next(std::uint64_t unix_ms) {
  constexpr std::uint64_t counter_bits = 42;
  constexpr std::uint64_t counter_max = (std::uint64_t{1} << counter_bits) - 1;
  std::lock_guard l(m_);
  if (unix_ms > last_ms_) {
    last_ms_ = unix_ms;
    counter_ = rng_() & (counter_max >> 1);  // top bit clear leaves room to count on
  } else if (counter_ < counter_max) {
    ++counter_;  // same millisecond, or the clock went back: keep the order
  } else {
    ++last_ms_;  // counter used up: borrow the next millisecond
    counter_ = rng_() & (counter_max >> 1);
  }
  const std::uint64_t ms = last_ms_ & 0xFFFFFFFFFFFFull;
  const std::uint64_t random = rng_();
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  // rand_a (12 bits): the counter's top bits; rand_b (62 bits): its other 30 bits, then 32 random bits.
  const std::uint64_t counter_high = counter_ >> 30;
  const std::uint64_t counter_low = counter_ & ((std::uint64_t{1} << 30) - 1);
  b[6] = static_cast<std::uint8_t>(0x70 | (counter_high >> 8));
  b[7] = static_cast<std::uint8_t>(counter_high);
  const std::uint64_t rand_b = (counter_low << 32) | (random & 0xFFFFFFFFull);
  b[8] = static_cast<std::uint8_t>(0x80 | ((rand_b >> 56) & 0x3F));
  for (int i = 9; i < 16; ++i) b[i] = static_cast<std::uint8_t>(rand_b >> (8 * (15 - i)));
  return b;
}

UuidV7Generator& uuid_generator() {
  static auto* generator = new UuidV7Generator();
  return *generator;
}

std::string uuid_text(const std::array<std::uint8_t, 16>& b) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0xF];
  }
  return out;
}

std::string new_machine_id(oslayer::System& sys) {
  return uuid_text(uuid_generator().next(oslayer::filetime_to_unix_ms(sys.precise_system_time())));
}

}  // namespace app_lib::sys_metrics
