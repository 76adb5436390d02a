// The registration flag: set_pushed and read_pushed over a real store file.
#include <gtest/gtest.h>

#include "commands/pushed.hpp"
#include "temp_dir.hpp"

using pelmark::testing::read_file;
using pelmark::testing::store_in;
using pelmark::testing::TempDir;
using pelmark::testing::write_file;
namespace fs = std::filesystem;

namespace {

// The exact pretty-printed file set_pushed writes into an empty store: two-space indents, no
// trailing line break, and the flag wrapped in an object under value.
const std::string pushed_only = "{\n  \"pushed\": {\n    \"value\": true\n  }\n}";

}  // namespace

// set_pushed creates the missing nested folders and the file, and a second call writes the same
// bytes, so repeating it changes nothing.
TEST(SetPushed, CreatesTheFileAndRewritesItTheSame) {
  TempDir dir;
  fs::path folder = dir.path / "roaming" / "com.example.app";
  ASSERT_TRUE(app_lib::set_pushed(store_in(folder)).ok());
  EXPECT_EQ(read_file(folder / "store.json"), pushed_only);
  ASSERT_TRUE(app_lib::set_pushed(store_in(folder)).ok());
  EXPECT_EQ(read_file(folder / "store.json"), pushed_only);
}

// An earlier pushed entry of any form is replaced by the object form and other entries survive.
// The output lists id ahead of pushed, although the input had them the other way round.
TEST(SetPushed, ReplacesAnyEarlierValueAndKeepsOtherEntries) {
  TempDir dir;
  write_file(dir.path / "store.json", R"({"pushed":"no","id":{"value":"abc"}})");
  ASSERT_TRUE(app_lib::set_pushed(store_in(dir.path)).ok());
  EXPECT_EQ(read_file(dir.path / "store.json"),
            "{\n  \"id\": {\n    \"value\": \"abc\"\n  },\n  \"pushed\": {\n    \"value\": true\n  }\n}");
}

// read_pushed answers false, and writes nothing, only when data is an object with a value member,
// a null value included. Otherwise it stores pushed as true and answers true, even for a missing
// or unparsable file.
TEST(ReadPushed, DataEntryTable) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
    bool answer;
  } cases[] = {
      {"no file", nullptr, true},
      {"data with value null", R"({"data":{"value":null}})", false},
      {"data with value", R"({"data":{"value":{"x":1}}})", false},
      {"data object without value", R"({"data":{"other":1}})", true},
      {"data string", R"({"data":"value"})", true},
      {"data number", R"({"data":5})", true},
      {"data array", R"({"data":[{"value":1}]})", true},
      {"pushed already set", R"({"pushed":{"value":true}})", true},
      {"damaged file", "{{", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.before) write_file(dir.path / "store.json", c.before);
    auto answer = app_lib::read_pushed(store_in(dir.path));
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer.value(), c.answer);
    auto after = pelmark::store::deserialize(read_file(dir.path / "store.json"));
    if (c.answer) {
      ASSERT_TRUE(after.has_value());
      EXPECT_EQ((*after)["pushed"], (fw::json{{"value", true}}));
    } else {
      EXPECT_EQ(read_file(dir.path / "store.json"), c.before) << "nothing is written";
    }
  }
}

// A path running through a regular file makes folder creation fail with ENOTDIR. Both calls report
// an Internal error whose text is the system's message for that code.
TEST(PushedFlag, UnwritableFolderRejectsWithTheSystemText) {
  TempDir dir;
  write_file(dir.path / "blocked", "x");
  const std::string text = std::error_code(ENOTDIR, std::generic_category()).message();
  auto set = app_lib::set_pushed(store_in(dir.path / "blocked" / "a"));
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().kind(), app_lib::AppError::Kind::Internal);
  EXPECT_EQ(set.error().display(), text);
  auto read = app_lib::read_pushed(store_in(dir.path / "blocked" / "b"));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().display(), text);

  // With "data" holding a value nothing needs saving, so the answer is still false.
  auto store = store_in(dir.path / "blocked" / "c").build().value();
  // read_pushed, given a fresh builder for the same path, still sees this entry and answers false
  // without needing the folder.
  store->set("data", fw::json{{"value", 1}});
  auto unsaved = app_lib::read_pushed(store_in(dir.path / "blocked" / "c"));
  ASSERT_TRUE(unsaved.ok());
  EXPECT_FALSE(unsaved.value());
}

// When the builder's folder callback fails, both calls return that error's text unchanged.
TEST(PushedFlag, UnknownBaseFolder) {
  pelmark::store::StoreBuilder nowhere(
      []() -> fw::Result<fs::path, pelmark::store::StoreError> {
        return fw::Err{pelmark::store::StoreError{"unknown path"}};
      },
      "store.json");
  EXPECT_EQ(app_lib::set_pushed(nowhere).error().display(), "unknown path");
  EXPECT_EQ(app_lib::read_pushed(nowhere).error().display(), "unknown path");
}
