// The asset-table generator and the table it compiles in, on a small fixture folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "framework/assets.hpp"
#include "generator.hpp"

namespace fixture {
fw::EmbeddedAssetDescriptor assets();
}

namespace {
namespace fs = std::filesystem;

// Opens the file in binary mode so bytes pass through unchanged on every platform; a file that
// cannot be opened gives an empty vector rather than an error.
std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file of the fixture folder by key, read from disk.
std::map<std::string, std::vector<std::uint8_t>> fixture_files() {
  std::map<std::string, std::vector<std::uint8_t>> files;
  // Keys are "/" followed by the path relative to the fixture folder, always written with forward
  // slashes, so a file docs/a.txt gets "/docs/a.txt"; folders themselves get no key.
  for (const auto& e : fs::recursive_directory_iterator(FIXTURE_DIR))
    if (e.is_regular_file()) files["/" + fs::relative(e.path(), FIXTURE_DIR).generic_string()] = read_bytes(e.path());
  return files;
}

// Result of one shell command; status stays -1 when the command could not be started or did not
// exit normally.
struct CommandRun {
  int status = -1;
  std::string output;  // standard output and standard error
};

CommandRun run(const std::string& command) {
  CommandRun r;
  // Appending 2>&1 folds standard error into the same pipe, so one read loop captures both streams
  // in the order the shell wrote them.
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  // Reads until fread returns 0, which covers both end of output and a read error.
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int st = pclose(p);
  // Only a normal exit yields its exit code; a child killed by a signal is reported as -1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Single quotes keep spaces and other shell characters in the path from splitting the command.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A view onto the string's own characters, with no copy, so it is valid only while the string
// lives.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(FixtureTable, EveryFileHasItsOwnEntryAndExactBytes) {
  const fw::EmbeddedAssetTable table(fixture::assets());
  const auto files = fixture_files();
  // A count check alone would pass with one key stored twice and another missing, so the key sets
  // are compared next.
  ASSERT_EQ(table.descriptor().asset_entries.count, files.size());

  std::set<std::string> entry_keys;
  table.for_each_key([&](std::string_view k) { entry_keys.emplace(k); });
  std::set<std::string> file_keys;
  for (const auto& [k, _] : files) file_keys.insert(k);
  // Sets collapse duplicates, so together with the count check above this proves a one-to-one
  // match between entries and files.
  EXPECT_EQ(entry_keys, file_keys);  // one entry per file, none twice

  for (const auto& [key, bytes] : files) {
    SCOPED_TRACE(key);
    const fw::AssetEntry* e = table.find(key);
    ASSERT_NE(e, nullptr);
    // The entry found must carry the exact key asked for, not merely one that hashes to the same
    // slot.
    EXPECT_EQ(e->key_view(), key);
    const auto got = table.get(key);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, bytes);
  }
}

TEST(FixtureTable, GetDecompressesIntoAFreshBufferEachTime) {
  const fw::EmbeddedAssetTable table(fixture::assets());
  auto first = table.get("/index.html");
  ASSERT_TRUE(first.has_value());
  // Changing the first byte of this copy must leave the next get unchanged, which only holds if
  // each get decodes into its own new buffer.
  const auto original = *first;
  (*first)[0] ^= 0xff;  // the caller owns its copy
  EXPECT_EQ(table.get("/index.html"), original);
}

TEST(FixtureTable, KeysThatNameNoFileGiveNothing) {
  const fw::EmbeddedAssetTable table(fixture::assets());
  // Twelve characters including a trailing NUL, so a lookup that stopped at the first NUL would
  // wrongly match "/index.html".
  const std::string with_nul("/index.html\0", 12);
  // Lookup is exact: no case folding, no added or stripped slash, no percent decoding, no
  // trimming, and a prefix of a key matches nothing.
  for (std::string_view key :
       {std::string_view(""), std::string_view("/"), std::string_view("index.html"), std::string_view("/INDEX.HTML"),
        std::string_view("/index.htm"), std::string_view("/index.html/"), std::string_view(with_nul),
        std::string_view("/docs"), std::string_view("/docs/"), std::string_view("//index.html"),
        std::string_view("/a%20b.txt"), std::string_view("/a b.txt "), std::string_view("/app/chunks"),
        std::string_view("/nothing-here")}) {
    SCOPED_TRACE(std::string(key));
    EXPECT_EQ(table.find(key), nullptr);
    EXPECT_FALSE(table.get(key).has_value());
  }
}

TEST(FixtureTable, IterateYieldsStoredStreamsInEntryOrder) {
  const fw::EmbeddedAssetTable table(fixture::assets());
  const auto files = fixture_files();
  const auto entries = table.descriptor().asset_entries.span();
  std::size_t i = 0;
  table.for_each_entry([&](std::string_view key, std::span<const std::uint8_t> stored) {
    ASSERT_LT(i, entries.size());
    EXPECT_EQ(key, entries[i].key_view());
    // Pointer equality proves the callback sees the compressed bytes where they are stored, not a
    // copy.
    EXPECT_EQ(stored.data(), entries[i].data);  // as stored, not a copy
    const auto plain = fw::brotli_decompress(stored);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, files.at(std::string(key)));
    ++i;
  });
  // Checks that the callback ran once per file, neither skipping nor repeating an entry.
  EXPECT_EQ(i, files.size());
}

TEST(FixtureTable, ScriptDigestsMatchOpenssl) {
  const fw::EmbeddedAssetTable table(fixture::assets());
  std::multiset<std::string> expected;
  for (const auto& e : fs::recursive_directory_iterator(FIXTURE_DIR)) {
    if (!e.is_regular_file() || e.path().extension() != ".js") continue;
    // The binary SHA-256 is piped through base64 to produce the same text form as the table's
    // digests.
    const CommandRun r = run("openssl dgst -sha256 -binary " + quoted(e.path()) + " | base64");
    ASSERT_EQ(r.status, 0) << r.output;
    // base64 ends its output with a newline, which has to be dropped before the digest is
    // compared.
    std::string b64 = r.output;
    while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r')) b64.pop_back();
    expected.insert("'sha256-" + b64 + "'");
  }
  // A multiset, so two scripts with equal content would still count twice.
  ASSERT_EQ(expected.size(), 2u);

  // Any page gets the global digests and nothing of its own.
  for (std::string_view page : {"/index.html", "/splash.html", "/nothing-here"}) {
    std::multiset<std::string> got;
    for (const fw::CspHash& h : table.script_hashes(page)) {
      EXPECT_EQ(h.kind, fw::CspHashKind::Script);
      // A 32-byte digest is 44 base64 characters; with "'sha256-" (8) and the closing quote (1)
      // that makes 53.
      EXPECT_EQ(h.text_len, 53u);
      got.emplace(h.view());
    }
    EXPECT_EQ(got, expected) << page;
  }
  // No page has digests of its own; both per-page tables are empty.
  EXPECT_EQ(table.descriptor().page_hash_displacements.count, 0u);
  EXPECT_EQ(table.descriptor().page_hash_entries.count, 0u);
}

TEST(Placement, EveryKeyLandsOnADistinctEntry) {
  // A fixed seed keeps the keys, and so any failure, reproducible from run to run.
  std::mt19937_64 rng(42);
  // Sizes on both sides of multiples of five (5/6, 49/50) exercise the rounding of the
  // displacement count.
  for (std::size_t n : {1u, 2u, 5u, 6u, 49u, 50u, 333u, 2000u}) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back("/k/" + std::to_string(rng()) + ".js");
    const auto p = assetgen::place_keys(keys);
    ASSERT_TRUE(p.has_value()) << n;
    // One displacement pair per started group of five keys: n=6 gives (6+4)/5 = 2, and n=50 gives
    // 54/5 = 10.
    EXPECT_EQ(p->displacements.size(), (n + 4) / 5) << n;
    std::set<std::uint32_t> used;
    for (std::size_t i = 0; i < n; ++i) {
      const auto idx =
          fw::phf::index_of(fw::phf::hash(keys[i], p->hash_key), p->displacements, static_cast<std::uint32_t>(n));
      // The slot recomputed from the hash must equal the slot the placer reported for the same
      // key.
      EXPECT_EQ(idx, p->index_of_key[i]);
      used.insert(idx);
    }
    // n distinct slots for n keys means no two keys collide and every slot in 0..n-1 is used.
    EXPECT_EQ(used.size(), n);
  }
}

TEST(Placement, KeysThatCannotBePlacedGiveNothing) {
  // Two equal keys always hash alike, so no hash key separates them.
  EXPECT_FALSE(assetgen::place_keys({"/a.js", "/b.js", "/a.js"}, 50).has_value());
  // An empty key list is also refused.
  EXPECT_FALSE(assetgen::place_keys({}, 50).has_value());
}

TEST(Placement, IndexUsesWrappingThirtyTwoBitArithmetic) {
  EXPECT_EQ(fw::phf::displace(0xffffffffu, 1u, 2u, 0u), 0xffffffffu);  // 2*(2^32-1)+1 wraps
  EXPECT_EQ(fw::phf::displace(0x80000000u, 0x80000000u, 1u, 0x80000000u), 0x80000000u);
  const fw::phf::Displacement d[] = {{1, 0}, {0, 7}};
  // g=3 with two pairs picks pair 3 % 2 = 1, i.e. {0, 7}, so the expected slot is (7 + 20) % 5 =
  // 2.
  EXPECT_EQ(fw::phf::index_of({3, 10, 20}, d, 5), (7u + 20u) % 5);  // g=3 selects pair 1
}

// Reference values of SipHash-2-4 (key 00..0f, message 00..len-1); the same code runs 1-3 for the table.
TEST(SipHash, MatchesReferenceVectors) {
  constexpr std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  std::vector<std::uint8_t> msg(64);
  for (int i = 0; i < 64; ++i) msg[i] = static_cast<std::uint8_t>(i);
  const struct {
    std::size_t len;
    std::uint64_t tag;
  } cases64[] = {{0, 0x726fdb47dd0e0e31ULL},
                 {7, 0xab0200f58b01d137ULL},
                 {8, 0x93f5f5799a932462ULL},
                 {15, 0xa129ca6149be45e5ULL},
                 {63, 0x958a324ceb064572ULL}};
  // The lengths 0, 7, 8, 15 and 63 cover an empty input, one short of a full 8-byte block, exactly
  // one block, and inputs with a trailing partial block.
  for (const auto& c : cases64) EXPECT_EQ(fw::siphash_64(2, 4, k0, k1, std::span(msg.data(), c.len)), c.tag) << c.len;

  const struct {
    std::size_t len;
    std::uint64_t h1, h2;  // the 16 reference bytes read as two little-endian words
  } cases128[] = {{0, 0xe6a825ba047f81a3ULL, 0x930255c71472f66dULL}, {1, 0x44af996bd8c187daULL, 0x45fc229b11597634ULL}};
  for (const auto& c : cases128) {
    const auto h = fw::siphash_128(2, 4, k0, k1, std::span(msg.data(), c.len));
    EXPECT_EQ(h.h1, c.h1) << c.len;
    EXPECT_EQ(h.h2, c.h2) << c.len;
  }
}

TEST(SipHash, TableHashSplitsTheSipHash13Output) {
  const std::string key = "/index.html";
  // The table hash is expected to use 0 as the first key word and the hash key as the second.
  const auto h = fw::siphash_128(1, 3, 0, 0x1234, bytes_of(key));
  const auto s = fw::phf::hash(key, 0x1234);
  // g comes from the high half of the first output word, f1 from its low half, and f2 from the low
  // half of the second word.
  EXPECT_EQ(s.g, static_cast<std::uint32_t>(h.h1 >> 32));
  EXPECT_EQ(s.f1, static_cast<std::uint32_t>(h.h1));
  EXPECT_EQ(s.f2, static_cast<std::uint32_t>(h.h2));
  // 1-3 and 2-4 rounds must give different outputs, which proves the round counts are actually
  // passed through.
  EXPECT_NE(fw::siphash_128(1, 3, 0, 0x1234, bytes_of(key)).h1, fw::siphash_128(2, 4, 0, 0x1234, bytes_of(key)).h1);
}

TEST(Brotli, BrokenStreamsGiveNothing) {
  const std::vector<std::uint8_t> plain(5000, 'a');
  const auto stream = assetgen::compress(plain, true);
  // The round trip must succeed first, or the failures below would prove nothing.
  ASSERT_EQ(fw::brotli_decompress(stream), plain);

  auto truncated = stream;
  truncated.pop_back();
  auto trailing = stream;
  trailing.push_back(0);
  auto garbled = stream;
  garbled[garbled.size() / 2] ^= 0x55;
  const std::vector<std::uint8_t> empty;
  // A stream missing its last byte, with one extra byte after its end, or with no bytes at all
  // must be rejected outright.
  for (const auto& s : {truncated, trailing, empty}) EXPECT_FALSE(fw::brotli_decompress(s).has_value());
  const auto g = fw::brotli_decompress(garbled);
  // A flipped byte in the middle may still decode, so the only requirement is that it never yields
  // the original text.
  EXPECT_TRUE(!g.has_value() || *g != plain);
}

TEST(Generator, FailsWithAClearMessage) {
  fs::create_directories(SCRATCH_DIR);
  const fs::path empty = fs::path(SCRATCH_DIR) / "empty-folder";
  fs::create_directories(empty);
  const fs::path out = fs::path(SCRATCH_DIR) / "out.cpp";
  const struct {
    fs::path input;
    std::string message;
  } cases[] = {{fs::path(SCRATCH_DIR) / "no-such-folder", "does not exist"},
               {empty, "holds no files"},
               {fs::path(FIXTURE_DIR) / "index.html", "is not a folder"}};
  for (const auto& c : cases) {
    // Removing any output left from an earlier case keeps a stale file from hiding a run that
    // wrongly wrote one.
    fs::remove(out);
    const CommandRun r = run(std::string(ASSETGEN_EXE) + " --input " + quoted(c.input) + " --output " + quoted(out));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    // A refused run must leave no output file behind.
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST(Generator, SameFolderGivesTheSameSource) {
  fs::create_directories(SCRATCH_DIR);
  const fs::path a = fs::path(SCRATCH_DIR) / "a.cpp", b = fs::path(SCRATCH_DIR) / "b.cpp";
  for (const auto& out : {a, b}) {
    const CommandRun r =
        run(std::string(ASSETGEN_EXE) + " --input " + quoted(FIXTURE_DIR) + " --output " + quoted(out));
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // Two runs on one folder must give byte-identical sources, so the generated file does not change
  // between builds.
  EXPECT_EQ(read_bytes(a), read_bytes(b));
}

}  // namespace
