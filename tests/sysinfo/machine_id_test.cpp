// Resolution of the machine identifier over a fake registry and a real store file.
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <regex>
#include <set>
#include <thread>

#include "fake_system.hpp"
#include "oslayer/text.hpp"
#include "sys_metrics/machine_id.hpp"
#include "temp_dir.hpp"

using namespace app_lib::sys_metrics;
using fw::json;
using pelmark::testing::FakeSystem;
using pelmark::testing::read_file;
using pelmark::testing::TempDir;
using pelmark::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Used both by the code under test and by registry_text; the fake matches it case-insensitively.
const char* key = "Software\\Ostrivane";

// Lower-case 8-4-4-4-12 hex with version digit 7 and a variant nibble of 8 to b.
bool is_v7(const std::string& id) {
  static const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(id, form);
}

// A store in its own folder, counting how often it is opened.
struct StoreFixture {
  TempDir dir;
  fs::path folder = dir.path / "com.example.app";
  fs::path file = folder / "store.json";
  int opens = 0;
  // The lambda captures this, so the builder must not outlive its fixture.
  pelmark::store::StoreBuilder builder() {
    return pelmark::store::StoreBuilder(
        [this]() -> fw::Result<fs::path, pelmark::store::StoreError> {
          ++opens;
          return folder;
        },
        "store.json");
  }
};

// Only REG_SZ counts. The bytes are read as UTF-16LE and must end in a NUL, which is dropped:
// "abc" is stored as 8 bytes and decodes to "abc\0".
std::optional<std::string> registry_text(FakeSystem& sys) {
  auto* v = sys.find(oslayer::hkey_current_user, key, "MachineID");
  if (!v || v->type != oslayer::RegValueType::sz) return std::nullopt;
  std::string bytes(v->data.begin(), v->data.end());
  std::string out = oslayer::utf16_to_utf8_lossy(oslayer::utf16le_from_bytes(bytes));
  EXPECT_TRUE(!out.empty() && out.back() == '\0') << "the stored size counts the NUL";
  out.pop_back();
  return out;
}

}  // namespace

TEST(MachineId, RegistryValueWinsAndNothingIsWritten) {
  // Kept as they are, white space around the text included.
  const char* texts[] = {"abc", " x ", "not-a-uuid at all \xc3\xa9", "\xe2\x80\x8bx\xe2\x80\x8b"};
  for (const char* text : texts) {
    FakeSystem sys;
    StoreFixture store;
    sys.put_text(oslayer::hkey_current_user, key, "MachineID", text);
    // put_text does not go through reg_set_value, so writes counts only the code under test's
    // writes.
    int writes_before = sys.writes;
    auto id = get_or_create_machine_id(sys, store.builder());
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(id.value(), text);
    EXPECT_EQ(store.opens, 0) << "the store is not opened";
    EXPECT_FALSE(fs::exists(store.file));
    EXPECT_EQ(sys.writes, writes_before);
    EXPECT_EQ(sys.open_keys(), 0);
  }
}

TEST(MachineId, ExpandAndMultiTextCountAsText) {
  FakeSystem sys;
  StoreFixture store;
  sys.put(oslayer::hkey_current_user, key, "MachineID",
          {oslayer::RegValueType::multi_sz, oslayer::reg_multi_sz_data({"a", "b"})});
  // Two strings of a REG_MULTI_SZ come back joined by a newline.
  EXPECT_EQ(get_or_create_machine_id(sys, store.builder()).value(), "a\nb");
}

// What the test puts under MachineID beforehand: nothing, DWORD 42, an empty text, only white
// space, or a lone U+200B.
enum class Registry { Missing, Dword, Empty, Blank, Invisible };

struct StoreCase {
  const char* name;
  const char* store_file;   // content of store.json before, nullptr: none
  Registry registry;        // what "MachineID" holds before
  const char* expected_id;  // nullptr: a new UUID
  // True: the file must end up holding {"id":{"value":<id>}}. False: it must be byte for byte as
  // written.
  bool file_rewritten;
};

// The registry text wins while it shows at least one character. Otherwise the store is used, but
// only an object whose "value" is a string that shows a character. Anything else yields a new v7
// identifier.
TEST(MachineId, StoreFallbackTable) {
  const StoreCase cases[] = {
      {"wrapped string in the store", R"({"id":{"value":"X"}})", Registry::Missing, "X", false},
      {"registry DWORD counts as missing", R"({"id":{"value":"X"}})", Registry::Dword, "X", false},
      {"empty registry text counts as missing", R"({"id":{"value":"X"}})", Registry::Empty, "X", false},
      {"empty registry text, no file", nullptr, Registry::Empty, nullptr, true},
      {"blank registry text counts as missing", R"({"id":{"value":"X"}})", Registry::Blank, "X", false},
      {"blank registry text, no file", nullptr, Registry::Blank, nullptr, true},
      {"registry text of only U+200B counts as missing", R"({"id":{"value":"X"}})", Registry::Invisible, "X", false},
      {"registry text of only U+200B, no file", nullptr, Registry::Invisible, nullptr, true},
      {"bare string is replaced", R"({"id":"X"})", Registry::Missing, nullptr, true},
      {"empty object is replaced", R"({"id":{}})", Registry::Missing, nullptr, true},
      {"object without value is replaced", R"({"id":{"val":"X"}})", Registry::Missing, nullptr, true},
      {"number is replaced", R"({"id":7})", Registry::Missing, nullptr, true},
      {"value null is replaced", R"({"id":{"value":null}})", Registry::Missing, nullptr, true},
      {"value number is replaced", R"({"id":{"value":5}})", Registry::Missing, nullptr, true},
      {"value boolean is replaced", R"({"id":{"value":true}})", Registry::Missing, nullptr, true},
      {"value array is replaced", R"({"id":{"value":["x"]}})", Registry::Missing, nullptr, true},
      {"value object is replaced", R"({"id":{"value":{"v":"x"}}})", Registry::Missing, nullptr, true},
      {"empty text value is replaced", R"({"id":{"value":""}})", Registry::Empty, nullptr, true},
      {"blank text value is replaced", R"({"id":{"value":"   "}})", Registry::Missing, nullptr, true},
      {"value of other white space is replaced", R"({"id":{"value":"\t\u3000\ufeff\n"}})", Registry::Blank, nullptr,
       true},
      {"value of characters that show nothing is replaced",
       R"({"id":{"value":"\u200b\u200d\u2060\u00ad\ufe0f\u180e\u202e\u3164\udb40\udc41 "}})", Registry::Invisible,
       nullptr, true},
      {"value with a character that shows is kept", R"({"id":{"value":"\u200b\u00b7\u200b"}})", Registry::Invisible,
       "\xe2\x80\x8b\xc2\xb7\xe2\x80\x8b", false},
      {"no entry", R"({"pushed":{"value":true}})", Registry::Missing, nullptr, true},
      {"damaged file", R"({"id":{"value":"X"})", Registry::Missing, nullptr, true},
      {"no file: first run", nullptr, Registry::Missing, nullptr, true},
      {"no file, registry DWORD", nullptr, Registry::Dword, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    StoreFixture store;
    if (c.store_file) write_file(store.file, c.store_file);
    if (c.registry == Registry::Dword) sys.put_dword(oslayer::hkey_current_user, key, "MachineID", 42);
    if (c.registry == Registry::Empty) sys.put_text(oslayer::hkey_current_user, key, "MachineID", "");
    if (c.registry == Registry::Blank)
      sys.put_text(oslayer::hkey_current_user, key, "MachineID", " \t\xe3\x80\x80\xef\xbb\xbf ");
    if (c.registry == Registry::Invisible) sys.put_text(oslayer::hkey_current_user, key, "MachineID", "\xe2\x80\x8b");
    auto id = get_or_create_machine_id(sys, store.builder());
    ASSERT_TRUE(id.ok()) << id.error().display();
    if (c.expected_id) {
      EXPECT_EQ(id.value(), c.expected_id);
    } else {
      EXPECT_TRUE(is_v7(id.value())) << id.value();
    }
    // In every case the identifier ends up in the registry, also when it came from the store.
    EXPECT_EQ(registry_text(sys), id.value()) << "written back as REG_SZ";
    auto after = pelmark::store::deserialize(read_file(store.file));
    if (c.file_rewritten) {
      ASSERT_TRUE(after.has_value());
      // Only the "id" entry is checked, after parsing, so formatting does not matter here.
      EXPECT_EQ((*after)["id"], (json{{"value", id.value()}}));
    } else {
      EXPECT_EQ(read_file(store.file), c.store_file);
    }
    EXPECT_EQ(sys.open_keys(), 0);
    // The next collection finds what this one settled on.
    EXPECT_EQ(get_or_create_machine_id(sys, store.builder()).value(), id.value());
  }
}

TEST(MachineId, NewIdentifierKeepsOtherEntries) {
  FakeSystem sys;
  StoreFixture store;
  write_file(store.file, R"({"pushed":{"value":true},"id":"old"})");
  auto id = get_or_create_machine_id(sys, store.builder()).value();
  // The expected text shows the entries sorted by key, "id" before "pushed", with two-space
  // indentation, and "pushed" kept.
  EXPECT_EQ(read_file(store.file), "{\n  \"id\": {\n    \"value\": \"" + id +
                                       "\"\n  },\n"
                                       "  \"pushed\": {\n    \"value\": true\n  }\n}");
}

// Both cases must fail with kind Internal and leave no MachineID value behind.
TEST(MachineId, AbandonTable) {
  struct Case {
    const char* name;
    bool folder_blocked;  // false: the base folder is unknown
    const char* text;     // nullptr: the system's text for "not a directory"
  } cases[] = {
      {"folder cannot be written", true, nullptr},
      {"base folder unknown", false, "unknown path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    StoreFixture store;
    pelmark::store::StoreBuilder builder = store.builder();
    if (c.folder_blocked) {
      // A regular file named "blocked" stands where a folder is needed, so making "blocked/app"
      // fails with ENOTDIR.
      write_file(store.dir.path / "blocked", "x");
      builder = pelmark::store::StoreBuilder(
          [&]() -> fw::Result<fs::path, pelmark::store::StoreError> { return store.dir.path / "blocked" / "app"; },
          "store.json");
    } else {
      // The fake's roaming folder keeps its default path_not_found, which reaches the caller as
      // "unknown path".
      builder = pelmark::store::StoreBuilder(pelmark::store::roaming_app_folder(sys, "com.example.app"), "store.json");
    }
    auto id = get_or_create_machine_id(sys, builder);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().kind(), app_lib::AppError::Kind::Internal);
    if (c.text) {
      EXPECT_EQ(id.error().display(), c.text);
    } else {
      EXPECT_EQ(id.error().display(), std::error_code(ENOTDIR, std::generic_category()).message());
    }
    EXPECT_FALSE(registry_text(sys).has_value()) << "the registry is not written";
    EXPECT_TRUE(sys.has_key(oslayer::hkey_current_user, key)) << "the key itself is created on the way";
    EXPECT_EQ(sys.open_keys(), 0);
  }
}

// With hkcu_writable false, reg_create_key is denied, so only the store keeps the identifier.
TEST(MachineId, UnwritableRegistryUsesTheStoreForGood) {
  FakeSystem sys;
  sys.hkcu_writable = false;
  StoreFixture store;
  auto first = get_or_create_machine_id(sys, store.builder()).value();
  EXPECT_TRUE(is_v7(first));
  auto second = get_or_create_machine_id(sys, store.builder()).value();
  EXPECT_EQ(second, first);
  // Each call built the store once: the first to write the identifier, the second to read it back.
  EXPECT_EQ(store.opens, 2);
}

TEST(MachineId, DeletingBothPlacesMakesANewOne) {
  FakeSystem sys;
  StoreFixture store;
  auto first = get_or_create_machine_id(sys, store.builder()).value();
  EXPECT_EQ(get_or_create_machine_id(sys, store.builder()).value(), first);
  // A value of type none with no data is not text, so the registry no longer supplies an
  // identifier.
  sys.put(oslayer::hkey_current_user, key, "MachineID", {oslayer::RegValueType::none, {}});  // unreadable now
  // Building the store here also counts as one open in the fixture.
  auto store_ptr = store.builder().build().value();
  // An empty object lacks "value", and the table shows such an entry being replaced.
  store_ptr->set("id", json::object());
  ASSERT_TRUE(store_ptr->save().ok());
  auto second = get_or_create_machine_id(sys, store.builder()).value();
  EXPECT_NE(second, first);
  EXPECT_TRUE(is_v7(second));
}

// Collections that overlap while neither place holds an identifier: all of them end with the one
// identifier that was made, and both places hold it. The registry read is slowed down so that without
// a lock every thread would find nothing and make its own.
TEST(MachineId, OverlappingCollectionsMakeOneIdentifier) {
  // Each round uses a fresh fake and store. The latch lets all six threads start together, and the
  // 20 ms sleep before each value read makes their reads overlap.
  constexpr int threads = 6;
  for (int round = 0; round < 3; ++round) {
    FakeSystem sys;
    sys.before_query = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    StoreFixture store;
    std::latch start(threads);
    std::vector<std::string> ids(threads);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
      pool.emplace_back([&, i] {
        start.arrive_and_wait();
        auto id = get_or_create_machine_id(sys, store.builder());
        // "failed" is not a v7 identifier and differs from the others, so any failure breaks at
        // least one of the checks below.
        ids[i] = id.ok() ? id.value() : "failed";
      });
    for (auto& t : pool) t.join();
    EXPECT_TRUE(is_v7(ids[0])) << ids[0];
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u) << "round " << round;
    EXPECT_EQ(registry_text(sys), ids[0]);
    EXPECT_EQ(json::parse(read_file(store.file))["id"]["value"], ids[0]);
  }
}

TEST(UuidV7, FormTimestampAndOrder) {
  UuidV7Generator gen;
  // Its twelve hex digits are the ones each identifier should start with across the first dash.
  const std::uint64_t ms = 0x0190A5E27C1Bull;
  std::vector<std::string> ids;
  // 2000 identifiers in one millisecond must still sort in creation order and all differ.
  for (int i = 0; i < 2000; ++i) ids.push_back(uuid_text(gen.next(ms)));
  for (auto& id : ids) {
    ASSERT_TRUE(is_v7(id)) << id;
    EXPECT_EQ(id.substr(0, 8) + id.substr(9, 4), "0190a5e27c1b") << "48-bit millisecond timestamp";
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  // A clock that goes back keeps the order; a later millisecond starts after it.
  auto back = uuid_text(gen.next(ms - 5));
  EXPECT_GT(back, ids.back());
  // 0x7C1B + 1000 = 0x8003, hence "0190a5e28003".
  auto later = uuid_text(gen.next(ms + 1000));
  EXPECT_GT(later, back);
  EXPECT_EQ(later.substr(0, 8) + later.substr(9, 4), "0190a5e28003");
}

TEST(UuidV7, NewIdentifierUsesTheSystemClock) {
  FakeSystem sys;
  // Later than any clock the other tests give the process-wide generator.
  sys.filetime = 116444736000000000ull + 1800000000123ull * 10000ull;  // 2027-01-15T08:00:00.123Z
  std::string id = new_machine_id(sys);
  ASSERT_TRUE(is_v7(id));
  char expect[16];
  // Prints the millisecond count as the 12 lower-case hex digits the identifier should start with.
  std::snprintf(expect, sizeof expect, "%012llx", 1800000000123ull);
  EXPECT_EQ(id.substr(0, 8) + id.substr(9, 4), expect);
}

TEST(UuidV7, TwoGeneratorsDoNotRepeat) {
  UuidV7Generator a, b;
  // Two generators given the same millisecond must still produce different identifiers.
  EXPECT_NE(uuid_text(a.next(1)), uuid_text(b.next(1)));
}
