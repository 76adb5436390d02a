// The key-value store: written form, tolerant load, one store per path, save failures, auto-save.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "fake_system.hpp"
#include "log/plugin.hpp"
#include "oslayer/temp_files.hpp"
#include "oslayer/text.hpp"
#include "store/store.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using fw::json;
using pelmark::store::deserialize;
using pelmark::store::serialize;
using pelmark::store::StoreBuilder;

namespace {

using pelmark::testing::TempDir;
// Thin wrappers over the shared test helpers, so each test reads and writes whole files as byte
// strings and gets a StoreBuilder for a folder with one short call.
std::string read(const fs::path& p) { return pelmark::testing::read_file(p); }
void write(const fs::path& p, std::string_view bytes) { pelmark::testing::write_file(p, bytes); }
StoreBuilder in(const fs::path& dir) { return pelmark::testing::store_in(dir); }

// The store's records go to "store.log" in `folder` (until Level::Off is installed again).
void log_to(const fs::path& folder) {
  pelmark::log::Settings settings;
  settings.to_stdout = false;
  settings.log_dir = folder;
  settings.file_name = "store";
  pelmark::log::install(settings);
}

// Polls the condition every 5 ms until it holds or `limit` (10 s by default) runs out; it checks
// once more after the deadline, so a condition that became true during the last sleep still
// counts.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace

// One serialization case: the table to write and the exact bytes `serialize` must produce for it.
struct FormCase {
  const char* name;
  json table;
  std::string expected;
};

TEST(StoreWrittenForm, ByteForByte) {
  const FormCase cases[] = {
      {"empty store", json::object(), "{}"},
      {"both entries of the program",
       json{{"id", {{"value", "0190a5e2-7c1b-7def-8123-456789abcdef"}}}, {"pushed", {{"value", true}}}},
       "{\n  \"id\": {\n    \"value\": \"0190a5e2-7c1b-7def-8123-456789abcdef\"\n  },\n"
       "  \"pushed\": {\n    \"value\": true\n  }\n}"},
      {"nested keys in byte order", json{{"data", {{"b", 1}, {"B", 2}, {"a", 3}, {"\xc3\xa9", 4}, {"ab", 5}}}},
       "{\n  \"data\": {\n    \"B\": 2,\n    \"a\": 3,\n    \"ab\": 5,\n    \"b\": 1,\n    \"\xc3\xa9\": 4\n  }\n}"},
      {"empty containers inside", json{{"x", json::object()}, {"y", json::array()}}, "{\n  \"x\": {},\n  \"y\": []\n}"},
      {"arrays one element a line", json{{"a", {1, "two", nullptr, false}}},
       "{\n  \"a\": [\n    1,\n    \"two\",\n    null,\n    false\n  ]\n}"},
      {"string escapes", json{{"s", std::string("q\" b\\ /\b\f\n\r\t\x01\x1f\x7f \xc3\xa9\xe2\x82\xac")}},
       "{\n  \"s\": \"q\\\" b\\\\ /\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xc3\xa9\xe2\x82\xac\"\n}"},
      {"escaped key", json{{"k\"\n", 1}}, "{\n  \"k\\\"\\n\": 1\n}"},
      {"numbers", json{{"n", -5}, {"u", 18446744073709551615ull}, {"f", 1.5}},
       "{\n  \"f\": 1.5,\n  \"n\": -5,\n  \"u\": 18446744073709551615\n}"},
  };
  // The case name is printed with any mismatch, so a failure points at the rule that broke.
  for (const auto& c : cases) EXPECT_EQ(serialize(c.table), c.expected) << c.name;
}

// The stray 0xFF byte comes out as EF BF BD (U+FFFD), so a bad string in the table still saves
// instead of raising an error.
TEST(StoreWrittenForm, InvalidUtf8IsReplacedNotThrown) {
  EXPECT_EQ(serialize(json{{"s", std::string("a\xff")}}), "{\n  \"s\": \"a\xef\xbf\xbd\"\n}");
}

struct LoadCase {
  const char* name;
  std::string bytes;
  bool loads;
};

// Only a single top-level object loads. Space, tab, CR and LF may surround it, but a byte-order
// mark, a form feed, trailing bytes, comments and invalid UTF-8 all make the content fail to load.
TEST(StoreLoad, OnlyOneJsonObjectCounts) {
  std::string deep;
  // Builds 200 nested objects around a 1. Because the case must fail, any nesting limit the loader
  // has lies below 200 levels.
  for (int i = 0; i < 200; ++i) deep += "{\"a\":";
  deep += "1";
  for (int i = 0; i < 200; ++i) deep += "}";
  const LoadCase cases[] = {
      {"object", R"({"id":{"value":"x"}})", true},
      {"blanks before and after", " \t\r\n{\"a\":1} \n", true},
      {"empty object", "{}", true},
      {"empty content", "", false},
      {"array", R"([{"id":1}])", false},
      {"string", R"("text")", false},
      {"null", "null", false},
      {"syntax error", R"({"a":1,})", false},
      {"cut short", R"({"a":)", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}", false},
      {"form feed before", "\f{\"a\":1}", false},
      {"trailing content", R"({"a":1}x)", false},
      {"two objects", R"({"a":1}{"b":2})", false},
      {"invalid UTF-8 in a string", "{\"a\":\"\xff\"}", false},
      {"comment", "{/*c*/\"a\":1}", false},
      {"very deep nesting", deep, false},
  };
  // Only whether a table came back is checked here; what a loaded table contains is covered by the
  // Store tests.
  for (const auto& c : cases) EXPECT_EQ(deserialize(c.bytes).has_value(), c.loads) << c.name;
}

// The files of `folder` other than store.json, by name.
std::vector<std::string> beside(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename() != "store.json") names.push_back(e.path().filename().string());
  // Sorted, so tests can compare the result with an expected vector whatever order the directory
  // lists its entries in.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Store, DamagedFileIsMovedAsideBeforeTheFirstSaveReplacesIt) {
  TempDir logs;
  log_to(logs.path);
  // The aside copy's name carries a timestamp: four digits, then pairs of digits joined by dashes,
  // with an underscore between the two halves.
  const std::regex aside_name(R"(store\.damaged-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.json)");
  // An array, a cut-off object, a BOM-prefixed object and blanks only. " \n" counts as damaged
  // even though an empty file does not (see the next test).
  const char* damaged[] = {"[1,2,3]", "{\"id\": ", "\xEF\xBB\xBF{\"id\":{\"value\":\"x\"}}", " \n"};
  for (const char* bytes : damaged) {
    SCOPED_TRACE(bytes);
    TempDir dir;
    write(dir.path / "store.json", bytes);
    // Building loads the file, and the failed load leaves an empty table; nothing on disk changes
    // until the first save.
    auto store = in(dir.path).build();
    ASSERT_TRUE(store.ok());
    EXPECT_FALSE(store.value()->get("id").has_value());
    EXPECT_EQ(read(dir.path / "store.json"), bytes) << "opening never writes";
    EXPECT_TRUE(beside(dir.path).empty()) << "nor moves";
    store.value()->set("pushed", json{{"value", true}});
    // The first save moves the damaged file aside and only then writes the new table in its place.
    ASSERT_TRUE(store.value()->save().ok());
    EXPECT_EQ(read(dir.path / "store.json"), "{\n  \"pushed\": {\n    \"value\": true\n  }\n}");
    const auto names = beside(dir.path);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], aside_name)) << names[0];
    EXPECT_EQ(read(dir.path / names[0]), bytes) << "the damaged content is kept whole";
    // The warning names both the original path and the aside path, on one line.
    const std::string log = read(logs.path / "store.log");
    EXPECT_NE(log.find("[pelmark_store][WARN] Store file " + (dir.path / "store.json").string() +
                       " could not be loaded; moved it aside to " + (dir.path / names[0]).string() + "\n"),
              std::string::npos)
        << log;
    // Only the file that failed to load is kept: later saves replace their own writing.
    ASSERT_TRUE(store.value()->save().ok());
    // A second save makes no new copy, because only content that failed to load is moved aside.
    EXPECT_EQ(beside(dir.path), names);
  }
  // Logging is turned off again, so records stop going into this test's folder.
  pelmark::log::install(pelmark::log::Settings{pelmark::log::Level::Off});
}

// An empty file and a missing file both load as an empty table. The save writes "{}" and leaves
// nothing beside it.
TEST(Store, EmptyOrMissingFileIsReplacedWithoutACopy) {
  for (bool empty_file : {true, false}) {
    TempDir dir;
    if (empty_file) write(dir.path / "store.json", "");
    auto store = in(dir.path).build().value();
    ASSERT_TRUE(store->save().ok());
    EXPECT_EQ(read(dir.path / "store.json"), "{}");
    EXPECT_TRUE(beside(dir.path).empty());
  }
}

// Never the id of a process (above the largest Linux process id, and not a multiple of four as Windows
// process ids are).
constexpr const char* no_such_pid = "999999999";

TEST(Store, SaveRemovesTheTemporaryFilesOfGoneWriters) {
  TempDir dir;
  const fs::path target = dir.path / "store.json";
  // A temporary name of the form store.json.tmp-<pid>-<n> whose process id cannot be running, so
  // the save removes it.
  const std::string gone = std::string("store.json.tmp-") + no_such_pid + "-0";
  // A temporary name owned by this process, which is alive, so the save keeps it.
  const fs::path running = oslayer::temp_file_for(target, 1000);  // this process's own name
  // The same pid pattern but a different base name; the sweep touches only the store file's own
  // temporary files, so this one stays.
  const std::string unrelated = std::string("HKEY_CURRENT_USER.json.tmp-") + no_such_pid + "-1";
  for (const fs::path& p : {dir.path / gone, running, dir.path / unrelated}) write(p, "partial");
  auto store = in(dir.path).build().value();
  ASSERT_TRUE(store->save().ok());
  auto expected = std::vector<std::string>{running.filename().string(), unrelated};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(beside(dir.path), expected);
}

#ifndef _WIN32
// A writer killed between writing its temporary file and renaming it leaves that file behind; the next
// save (of another process) removes it.
TEST(Store, TemporaryFileOfAKilledWriterIsRemovedByTheNextSave) {
  TempDir dir;
  // A save of this spends most of its time writing and flushing the temporary file.
  json big = json::object();
  // 2000 entries of 100 characters each make every save write over 200 KB, which widens the window
  // between writing the temporary file and renaming it.
  for (int i = 0; i < 2000; ++i) big["k" + std::to_string(i)] = std::string(100, 'x');
  write(dir.path / "store.json", big.dump());
  // A fixed seed makes the sequence of kill delays the same on every run.
  std::mt19937 rng(4242);
  bool left = false;
  // At most 40 rounds, stopping as soon as a kill leaves a temporary file behind.
  for (int round = 0; round < 40 && !left; ++round) {
    int ready[2];
    // The pipe lets the child report that loading is done, so a kill never lands during the load.
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child builds its Store directly, with a 100 ms auto-save delay, and never leaves the
      // save loop until it is killed.
      pelmark::store::Store store(dir.path / "store.json", std::chrono::milliseconds(100));
      store.load();
      (void)::write(ready[1], "r", 1);  // loaded: from here on it only saves
      for (;;) (void)store.save();
    }
    ::close(ready[1]);
    char c;
    // The parent blocks here until the child has loaded. It then waits a random 5 to 104 ms before
    // the SIGKILL, and reaps the child before looking at the folder.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::usleep(static_cast<useconds_t>(5000 + rng() % 100000));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Any file besides store.json means the child died between writing its temporary file and
    // renaming it.
    left = !beside(dir.path).empty();
  }
  ASSERT_TRUE(left) << "no kill landed between the write and the rename";
  auto store = in(dir.path).build().value();
  // store.json still holds the last key, so the interrupted save never left the real file partly
  // written.
  EXPECT_EQ(store->get("k1999"), json(std::string(100, 'x'))) << "the file itself is whole";
  ASSERT_TRUE(store->save().ok());
  // The child's pid is gone after waitpid, so this save counts its leftover file as abandoned and
  // removes it.
  EXPECT_TRUE(beside(dir.path).empty());
}
#endif

// Members the program does not use ("zeta") are loaded, kept, and written back.
TEST(Store, OtherMembersAreKeptAndWrittenBack) {
  TempDir dir;
  write(dir.path / "store.json", R"({"zeta":[1,{"y":2,"x":1}],"pushed":true,"id":{"value":"abc"}})");
  auto store = in(dir.path).build().value();
  EXPECT_EQ(store->get("pushed"), json(true));
  EXPECT_EQ(store->get("id"), (json{{"value", "abc"}}));
  ASSERT_TRUE(store->save().ok());
  // The parsed result is compared rather than the bytes, because the save reorders keys.
  EXPECT_EQ(deserialize(read(dir.path / "store.json")),
            (json{{"zeta", {1, {{"x", 1}, {"y", 2}}}}, {"pushed", true}, {"id", {{"value", "abc"}}}}));
}

// Builders whose paths name the same file share one Store, and that Store keeps the table from its
// first load.
TEST(Store, OneStorePerPathAndLaterFileChangesAreNotSeen) {
  TempDir dir;
  write(dir.path / "store.json", R"({"a":1})");
  auto first = in(dir.path).build().value();
  write(dir.path / "store.json", R"({"a":2,"b":3})");
  // Same path spelled another way.
  auto second =
      StoreBuilder([&]() -> fw::Result<fs::path, pelmark::store::StoreError> { return dir.path / "x" / ".."; },
                   "./store.json")
          .build()
          .value();
  // Same object: the second build neither reloads nor creates a new Store.
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(second->get("a"), json(1));
  // The change written to disk after the first build is never seen.
  EXPECT_FALSE(second->get("b").has_value());
  first->set("c", 4);
  EXPECT_EQ(second->get("c"), json(4));
  ASSERT_TRUE(second->save().ok());
  // The save writes the in-memory table, replacing the outside edit (a=2, b=3).
  EXPECT_EQ(read(dir.path / "store.json"), "{\n  \"a\": 1,\n  \"c\": 4\n}");
}

TEST(Store, FirstSaveCreatesTheFolders) {
  TempDir dir;
  fs::path folder = dir.path / "roaming" / "com.example.app";
  auto store = in(folder).build().value();
  // Building a store for a missing folder creates nothing.
  EXPECT_FALSE(fs::exists(folder)) << "opening never writes";
  ASSERT_TRUE(store->save().ok());
  EXPECT_EQ(read(folder / "store.json"), "{}");
  std::vector<fs::path> names;
  for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<fs::path>{"store.json"}) << "no temporary file is left behind";
}

// A plain file stands where a parent folder must go, so creating the folders fails with ENOTDIR.
TEST(Store, SaveFailureCarriesTheSystemTextAndKeepsTheTable) {
  TempDir dir;
  write(dir.path / "blocker", "a file where the folder should be");
  auto store = in(dir.path / "blocker" / "app").build().value();
  store->set("pushed", json{{"value", true}});
  auto saved = store->save();
  ASSERT_FALSE(saved.ok());
  // The error's display text is the system's own message for that code.
  EXPECT_EQ(saved.error().display(), std::error_code(ENOTDIR, std::generic_category()).message());
  // A failed save leaves the in-memory table as it was, so a later save can still write it.
  EXPECT_EQ(store->get("pushed"), (json{{"value", true}}));

  // The file itself is a folder: the rename fails, and the old content stays.
  TempDir dir2;
  // store.json is a folder that is not empty, so renaming the temporary file onto it fails.
  fs::create_directories(dir2.path / "store.json" / "inner");
  auto s2 = in(dir2.path).build().value();
  auto r2 = s2->save();
  ASSERT_FALSE(r2.ok());
  EXPECT_FALSE(r2.error().display().empty());
  EXPECT_TRUE(fs::is_directory(dir2.path / "store.json"));
  // Only the store.json folder remains: the temporary file was removed after the failed rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir2.path), fs::directory_iterator()), 1)
      << "the temporary file is removed after a failed rename";
}

TEST(Store, UnknownBaseFolder) {
  // A default FakeSystem has no roaming folder, so building fails with "unknown path".
  pelmark::testing::FakeSystem sys;  // roaming folder not determinable
  auto built = StoreBuilder(pelmark::store::roaming_app_folder(sys, "com.example.app"), "store.json").build();
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().display(), "unknown path");

  TempDir dir;
  sys.roaming = oslayer::path_to_utf8(dir.path);
  auto store = StoreBuilder(pelmark::store::roaming_app_folder(sys, "com.example.app"), "store.json").build();
  ASSERT_TRUE(store.ok());
  // The store's path is roaming folder, then identifier, then "store.json".
  EXPECT_EQ(store.value()->path(), dir.path / "com.example.app" / "store.json");
}

// The roaming folder comes from the OS layer as UTF-8 text; a user's folder whose name is not ASCII
// (C:\Users\José\AppData\Roaming) must be that folder, not its name decoded in another code page.
// The expected folder is made from the name in the system's own units; the store's log line names it
// in UTF-8.
TEST(Store, TheRoamingFolderIsUtf8TextWhateverItsLetters) {
  struct Name {
    const char* utf8;
    fs::path native;
  };
#ifdef _WIN32
// On Windows the L prefix gives fs::path native wide units. Elsewhere the literal's UTF-8 bytes
// are the native form.
#define NATIVE(s) L##s
#else
#define NATIVE(s) s
#endif
  const Name names[] = {{"Jos\xC3\xA9", NATIVE("Jos\u00E9")},
                        {"\xC5\x81ucja \xE6\x9D\x8E", NATIVE("\u0141ucja \u674E")},
                        {"x\xF0\x9F\x98\x80", NATIVE("x\U0001F600")}};
#undef NATIVE
  TempDir logs;
  log_to(logs.path);
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  for (const Name& name : names) {
    SCOPED_TRACE(name.utf8);
    TempDir dir;
    const fs::path folder = dir.path / name.native;
    // Damaged content makes the load fail, which writes the log line that names the path.
    write(folder / "com.example.app" / "store.json", "damaged");
    pelmark::testing::FakeSystem sys;
    // The fake OS layer reports the roaming folder as UTF-8 text, as the real one does.
    sys.roaming = oslayer::path_to_utf8(dir.path) + sep + name.utf8;
    auto store = StoreBuilder(pelmark::store::roaming_app_folder(sys, "com.example.app"), "store.json").build();
    ASSERT_TRUE(store.ok());
    EXPECT_EQ(store.value()->path(), folder / "com.example.app" / "store.json");
    store.value()->set("pushed", json{{"value", true}});
    ASSERT_TRUE(store.value()->save().ok());
    EXPECT_EQ(read(folder / "com.example.app" / "store.json"), "{\n  \"pushed\": {\n    \"value\": true\n  }\n}");
    // Exactly one entry under dir.path, so no second folder was made from a wrongly decoded name.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1) << "no other folder";
    const std::string log = read(logs.path / "store.log");
    EXPECT_NE(
        log.find("Store file " + sys.roaming.value + sep + "com.example.app" + sep + "store.json could not be loaded"),
        std::string::npos)
        << log;
  }
  pelmark::log::install(pelmark::log::Settings{pelmark::log::Level::Off});
}

// Uses the builder's default auto-save delay; wait_for allows up to 10 s for the file to appear.
TEST(StoreAutoSave, ASetReachesTheDiskWithoutASave) {
  TempDir dir;
  auto store = in(dir.path).build().value();
  store->set("pushed", json{{"value", true}});
  EXPECT_TRUE(
      wait_for([&] { return read(dir.path / "store.json") == "{\n  \"pushed\": {\n    \"value\": true\n  }\n}"; }));
}

TEST(StoreAutoSave, ExplicitSaveDisarmsTheTimer) {
  TempDir dir;
  auto store = in(dir.path).build().value();
  store->set("a", 1);
  ASSERT_TRUE(store->save().ok());
  // The marker stands for the file after the explicit save; if a timer were still armed, it would
  // write over the marker.
  write(dir.path / "store.json", "marker");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(read(dir.path / "store.json"), "marker");
}

TEST(StoreAutoSave, AFurtherSetRestartsTheDelay) {
  TempDir dir;
  constexpr auto delay = std::chrono::milliseconds(1000);
  // A 1000 ms delay; the second set comes 500 ms after the first.
  auto store = in(dir.path).auto_save(delay).build().value();
  store->set("a", 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The file system's own clock marks when the second set begins: the save must come a whole delay
  // later (less the clock's granularity), where a timer kept from the first set fires half a delay
  // sooner. However late the threads run, the save never comes earlier than that.
  const fs::path mark = dir.path / "second-set";
  write(mark, "");
  store->set("b", 2);
  ASSERT_TRUE(wait_for([&] { return read(dir.path / "store.json") == "{\n  \"a\": 1,\n  \"b\": 2\n}"; }));
  // Both times come from the file system's clock, so the difference does not depend on how late
  // the test's threads run.
  const auto after = fs::last_write_time(dir.path / "store.json") - fs::last_write_time(mark);
  // For example, a timer kept from the first set would save about 500 ms after the mark, far below
  // the required 950 ms.
  EXPECT_GE(after, delay - std::chrono::milliseconds(50))
      << "saved " << std::chrono::duration_cast<std::chrono::milliseconds>(after).count()
      << " ms after the second set: the first set's timer fired";
}

// Eight threads each set 50 distinct keys and save after each set; the file must end with all 8 ×
// 50 = 400 members.
TEST(Store, ConcurrentSetsAreNeverLost) {
  TempDir dir;
  auto store = in(dir.path).build().value();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        store->set("k" + std::to_string(t) + "_" + std::to_string(i), i);
        ASSERT_TRUE(store->save().ok());
      }
    });
  for (auto& th : threads) th.join();
  auto table = deserialize(read(dir.path / "store.json"));
  ASSERT_TRUE(table.has_value());
  // Any set lost between threads, or any save that wrote an older table last, would leave fewer
  // than 400 members.
  EXPECT_EQ(table->size(), 400u);
}
