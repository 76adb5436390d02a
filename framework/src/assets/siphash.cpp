// SipHash (Aumasson and Bernstein) with a variable number of compression and finalisation rounds, and
// the key hash of the embedded asset table's perfect-hash map. Used at run time by the table and at
// build time by the generator, so both place every key alike.
#include <bit>
#include <cstring>

#include "framework/assets.hpp"

namespace fw {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  SipState(std::uint64_t k0, std::uint64_t k1, bool wide)
      : v0(k0 ^ 0x736f6d6570736575ULL),
        v1(k1 ^ 0x646f72616e646f6dULL),
        v2(k0 ^ 0x6c7967656e657261ULL),
        v3(k1 ^ 0x7465646279746573ULL) {
    if (wide) v1 ^= 0xee;
  }

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void rounds(int n) {
    for (int i = 0; i < n; ++i) round();
  }

  void compress(std::uint64_t m, int c_rounds) {
    v3 ^= m;
    rounds(c_rounds);
    v0 ^= m;
  }

  std::uint64_t sum() const { return v0 ^ v1 ^ v2 ^ v3; }
};

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t m = 0;
  for (int i = 7; i >= 0; --i) m = (m << 8) | p[i];
  return m;
}

// Absorbs the message, including the final block with the length byte.
void absorb(SipState& s, int c_rounds, std::span<const std::uint8_t> data) {
  const std::size_t full = data.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) s.compress(load_le64(data.data() + i), c_rounds);
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xff) << 56;
  for (std::size_t i = full; i < data.size(); ++i) last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - full));
  s.compress(last, c_rounds);
}

}  // namespace

std::uint64_t siphash_64(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                         std::span<const std::uint8_t> data) {
  SipState s(k0, k1, false);
  absorb(s, c_rounds, data);
  s.v2 ^= 0xff;
  s.rounds(d_rounds);
  return s.sum();
}

Hash128 siphash_128(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                    std::span<const std::uint8_t> data) {
  SipState s(k0, k1, true);
  absorb(s, c_rounds, data);
  s.v2 ^= 0xee;
  s.rounds(d_rounds);
  Hash128 out;
  out.h1 = s.sum();
  s.v1 ^= 0xdd;
  s.rounds(d_rounds);
  out.h2 = s.sum();
  return out;
}

namespace phf {

Hashes hash(std::string_view key, std::uint64_t hash_key) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(key.data());
  const Hash128 h = siphash_128(1, 3, 0, hash_key, std::span<const std::uint8_t>(bytes, key.size()));
  return Hashes{static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
                static_cast<std::uint32_t>(h.h2)};
}

}  // namespace phf
}  // namespace fw
