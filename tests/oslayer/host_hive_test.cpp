// The Linux build's registry hive files: persistence, sharing between
// processes, the read-only machine hive, and surviving crashes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "host/hive.hpp"
#include "oslayer/host_system.hpp"
#include "oslayer/registry.hpp"
#include "oslayer/temp_files.hpp"
#include "oslayer/text.hpp"
#include "test_support.hpp"

using namespace oslayer;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs pelmark-reg; returns its exit code.
int reg_tool(const std::vector<std::string>& args, std::string* err = nullptr) {
  auto r = real_system().run_process(PELMARK_REG_TOOL, args);
  EXPECT_TRUE(r.ok());
  if (err != nullptr) *err = r.value.standard_error;
  return static_cast<int>(r.value.exit_code);
}

class HostHive : public ::testing::Test {
 protected:
  ostest::TestSystem t_;
  // Initialised from t_, so t_ must stay declared above this member; the hive paths below are
  // built from dir in turn.
  std::string dir = t_.dir();
  std::string hkcu = dir + "/cu/HKEY_CURRENT_USER.json";
  std::string hklm = dir + "/HKEY_LOCAL_MACHINE.json";
  // Each call builds a new System over the same two files, so a second call stands in for a
  // restart or for another process.
  std::unique_ptr<System> fresh() { return make_host_system(hkcu, hklm); }

  // A writer process that stores ever new "Fill" values of `chars` characters under Software\Big,
  // killed `micros` microseconds after it has opened the key.
  void kill_a_writer(std::size_t chars, unsigned micros) {
    // The child writes one byte into this pipe once its key exists, so the parent's kill timer
    // starts only after setup.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Child branch: it never returns, since the store loop has no exit; it ends only by the
    // parent's SIGKILL or by _exit(3) if the key cannot be created.
    if (pid == 0) {
      auto sys = fresh();
      RegKey k;
      if (sys->reg_create_key(hkey_current_user, "Software\\Big", RegAccess::all_access, k) != Status::ok) ::_exit(3);
      (void)::write(ready[1], "r", 1);  // from here on it only stores values
      // The letter cycles with n % 26, so consecutive stores differ and a value mixed from two
      // stores would show two letters.
      for (int n = 0;; ++n) reg_set_text(*sys, k, "Fill", std::string(chars, static_cast<char>('a' + n % 26)));
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the writer did not start";
    ::close(ready[0]);
    ::usleep(static_cast<useconds_t>(micros));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Distinguishes a kill from the child's own _exit(3).
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself: " << status;
  }
};

// The inner block destroys the first System before the hive is opened again.
TEST_F(HostHive, CurrentUserValuesSurviveARestart) {
  {
    auto sys = fresh();
    RegKey k;
    ASSERT_EQ(sys->reg_create_key(hkey_current_user, "Software\\Ostrivane", RegAccess::all_access, k), Status::ok);
    ASSERT_EQ(reg_set_text(*sys, k, "MachineID", "abc-\xC3\xA9"), Status::ok);
    sys->reg_close_key(k);
  }
  ASSERT_TRUE(std::filesystem::exists(hkcu)) << "folder and file are created on the first change";
  auto sys = fresh();
  RegKey k;
  // The path is given in other letter case, so the open succeeds only if key lookup ignores case.
  ASSERT_EQ(sys->reg_open_key(hkey_current_user, "software\\ostrivane", RegAccess::read, k), Status::ok);
  EXPECT_EQ(reg_read_text(*sys, k, "MachineID").value, "abc-\xC3\xA9");
  RegQuery q = sys->reg_query_value(k, "MachineID", {});
  // Five UTF-16 code units for "abc-é" plus a terminating unit, two bytes each, give 12.
  EXPECT_EQ(q.size, 6u * 2);
  sys->reg_close_key(k);
  // No temporary file is left beside the hive.
  for (const auto& e : std::filesystem::directory_iterator(dir + "/cu"))
    EXPECT_TRUE(e.path().filename() == "HKEY_CURRENT_USER.json" || e.path().filename() == "HKEY_CURRENT_USER.json.lock")
        << e.path();
}

// The same System and handle stay in use across changes made by the reg tool, so reads must pick
// up the file as it is now.
TEST_F(HostHive, ChangesByAnotherProcessAreSeenWithoutRestart) {
  auto sys = fresh();
  RegKey k;
  ASSERT_EQ(sys->reg_create_key(hkey_current_user, "Software\\Ostrivane", RegAccess::all_access, k), Status::ok);
  EXPECT_EQ(reg_read_text(*sys, k, "MachineID").status, Status::file_not_found);
  ASSERT_EQ(reg_tool({"--file", hkcu, "set", "Software\\Ostrivane", "MachineID", "REG_SZ", "from-tool"}), 0);
  EXPECT_EQ(reg_read_text(*sys, k, "MachineID").value, "from-tool");
  // Our own later write keeps what the other process stored.
  ASSERT_EQ(reg_set_text(*sys, k, "Other", "x"), Status::ok);
  // A fresh System confirms the earlier write kept "from-tool" in the file and did not replace it
  // with a stale copy.
  auto again = fresh();
  RegKey k2;
  ASSERT_EQ(again->reg_open_key(hkey_current_user, "Software\\Ostrivane", RegAccess::read, k2), Status::ok);
  EXPECT_EQ(reg_read_text(*again, k2, "MachineID").value, "from-tool");
  // A key removed underneath an open handle reports so.
  ASSERT_EQ(reg_tool({"--file", hkcu, "delete-key", "Software\\Ostrivane"}), 0);
  EXPECT_EQ(reg_read_text(*sys, k, "MachineID").status, Status::key_deleted);
  EXPECT_EQ(reg_set_text(*sys, k, "MachineID", "y"), Status::key_deleted);
}

// Without a machine hive file, opens report file_not_found, enumeration is empty, creation is
// refused, and no file appears.
TEST_F(HostHive, LocalMachineIsEmptyWithoutAFileAndReadOnly) {
  auto sys = fresh();
  RegKey k;
  EXPECT_EQ(sys->reg_open_key(hkey_local_machine, "SOFTWARE", RegAccess::read, k), Status::file_not_found);
  std::string name;
  EXPECT_EQ(sys->reg_enum_key(hkey_local_machine, 0, name), Status::no_more_items);
  EXPECT_EQ(sys->reg_create_key(hkey_local_machine, "SOFTWARE\\X", RegAccess::all_access, k), Status::access_denied);
  EXPECT_FALSE(std::filesystem::exists(hklm));

  const std::string uninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\WexaSB";
  ASSERT_EQ(reg_tool({"--file", hklm, "set", uninstall, "DisplayName", "REG_SZ", "Wexa Secure Browser"}), 0);
  ASSERT_EQ(reg_tool({"--file", hklm, "set", "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                      "CurrentMajorVersionNumber", "REG_DWORD", "10"}),
            0);
  // Byte snapshot used to prove that reads and refused writes leave the file untouched.
  const std::string before = slurp(hklm);

  ASSERT_EQ(sys->reg_open_key(hkey_local_machine, uninstall, RegAccess::read, k), Status::ok);
  EXPECT_EQ(reg_read_text(*sys, k, "DisplayName").value, "Wexa Secure Browser");
  EXPECT_EQ(reg_set_text(*sys, k, "DisplayName", "changed"), Status::access_denied);
  sys->reg_close_key(k);
  EXPECT_EQ(sys->reg_open_key(hkey_local_machine, uninstall, RegAccess::all_access, k), Status::access_denied);
  EXPECT_EQ(sys->reg_create_key(hkey_local_machine, uninstall, RegAccess::all_access, k), Status::access_denied);
  // Create semantics on an existing key, for reading, is an open.
  ASSERT_EQ(sys->reg_create_key(hkey_local_machine, uninstall, RegAccess::read, k), Status::ok);
  sys->reg_close_key(k);
  EXPECT_EQ(slurp(hklm), before);
}

// The hive's parent path is a regular file, so its folder cannot be made; the later open shows the
// failed create left no key behind in memory either.
TEST_F(HostHive, UnwritableCurrentUserFailsAndKeepsNothingHalfDone) {
  std::ofstream(dir + "/plain-file") << "x";
  auto sys = make_host_system(dir + "/plain-file/HKEY_CURRENT_USER.json", hklm);
  RegKey k;
  EXPECT_EQ(sys->reg_create_key(hkey_current_user, "Software\\Ostrivane", RegAccess::all_access, k),
            Status::cant_write);
  EXPECT_EQ(sys->reg_open_key(hkey_current_user, "Software", RegAccess::read, k), Status::file_not_found);
}

TEST_F(HostHive, UnreadableHiveReadsEmptyAndIsNeverOverwritten) {
  std::filesystem::create_directories(dir + "/cu");
  // Cut-off JSON: the hive must read as empty, and a write must fail rather than replace the
  // unreadable file.
  const std::string garbled = "{\"format\": \"pelmark-hive\", \"version\": 1, \"root\": {\"keys\": ";
  std::ofstream(hkcu) << garbled;
  auto sys = fresh();
  RegKey k;
  EXPECT_EQ(sys->reg_open_key(hkey_current_user, "Software", RegAccess::read, k), Status::file_not_found);
  EXPECT_EQ(sys->reg_create_key(hkey_current_user, "Software\\Ostrivane", RegAccess::all_access, k),
            Status::cant_write);
  EXPECT_EQ(slurp(hkcu), garbled);
}

TEST(HiveFormat, MalformedFilesAreRejected) {
  // Each entry must fail parsing: empty text, a non-object, a wrong format name, version 2, no
  // root, bad value data, type -1, a key name holding a backslash, and "keys" as an array. The two
  // adjacent literals join into one well-formed document whose only odd part is its data string.
  const char* bad[] = {
      "",
      "[]",
      "{\"format\":\"other\",\"version\":1,\"root\":{}}",
      "{\"format\":\"pelmark-hive\",\"version\":2,\"root\":{}}",
      "{\"format\":\"pelmark-hive\",\"version\":1}",
      "{\"format\":\"pelmark-hive\",\"version\":1,\"root\":{\"values\":[{\"name\":\"a\",\"type\":1,\"data\":\"zz\"}]}}",
      "{\"format\":\"pelmark-hive\",\"version\":1,\"root\":{\"values\":[{\"name\":\"a\",\"type\":1,\"data\":\"abc\"}]}"
      "}",
      "{\"format\":\"pelmark-hive\",\"version\":1,\"root\":{\"values\":[{\"name\":\"a\",\"type\":-1,\"data\":\"\"}]}}",
      "{\"format\":\"pelmark-hive\",\"version\":1,\"root\":{\"keys\":{\"a\\\\b\":{}}}}",
      "{\"format\":\"pelmark-hive\",\"version\":1,\"root\":{\"keys\":[]}}",
  };
  for (const char* text : bad) EXPECT_FALSE(host::parse_hive(text).has_value()) << text;

  host::HiveKey root;
  // add_key returns the child, so the calls chain down to Software\Ostrivane.
  root.add_key("Software").add_key("Ostrivane").set_value("MachineID", RegValueType::sz, reg_sz_data("x"));
  auto back = host::parse_hive(host::serialize_hive(root));
  ASSERT_TRUE(back.has_value());
  // Lookups by path and by value name are made in other letter case than stored.
  const host::HiveKey* k = host::find_path(*back, {"SOFTWARE", "ostrivane"});
  ASSERT_NE(k, nullptr);
  ASSERT_NE(k->find_value("machineid"), nullptr);
  EXPECT_EQ(k->find_value("MachineID")->data, reg_sz_data("x"));
}

TEST(HiveFormat, KeyPathsSplitAtBackslashes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(host::split_key_path(""), V{});
  EXPECT_EQ(host::split_key_path("a\\b c\\d"), (V{"a", "b c", "d"}));
  // A trailing backslash is dropped, while a leading or doubled one yields no result at all.
  EXPECT_EQ(host::split_key_path("a\\"), V{"a"});
  EXPECT_FALSE(host::split_key_path("\\a").has_value());
  EXPECT_FALSE(host::split_key_path("a\\\\b").has_value());
}

// A writer killed at any moment leaves the old hive or the new one, whole.
TEST_F(HostHive, WriterKilledMidWriteLeavesAWholeHive) {
  // Fixed seed keeps the kill delays, 20000 to 79999 microseconds, the same on every run.
  std::mt19937 rng(12345);
  for (int round = 0; round < 12; ++round) {
    kill_a_writer(200000, 20000 + rng() % 60000);
    // An ASSERT inside kill_a_writer returns only from the helper, so the test checks and stops
    // here.
    if (HasFatalFailure()) return;

    if (!std::filesystem::exists(hkcu)) continue;  // killed before its first store
    host::HiveKey root;
    ASSERT_EQ(host::load_hive_file(hkcu, root), Status::ok) << "round " << round;
    const host::HiveKey* k = host::find_path(root, {"Software", "Big"});
    ASSERT_NE(k, nullptr);
    if (const host::HiveValue* v = k->find_value("Fill")) {
      // 200000 characters at two bytes each plus a two-byte terminator.
      ASSERT_EQ(v->data.size(), 400002u);
      const std::string text = utf16_to_utf8_lossy(
          utf16le_from_bytes(std::string_view(reinterpret_cast<const char*>(v->data.data()), v->data.size() - 2)));
      // Every character must equal the first, so the value is one whole store, not a blend of two.
      EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos);
    }
  }
}

// The temporary file a killed writer leaves beside the hive is removed by the next save; that of a
// writer that still runs (here: this process) is kept.
TEST_F(HostHive, NextSaveRemovesTheTemporaryFileOfAKilledWriter) {
  // Collects names of temporary files beside the hive, recognised by ".json.tmp-".
  auto leftovers = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/cu"))
      if (e.path().filename().string().find(".json.tmp-") != std::string::npos)
        names.push_back(e.path().filename().string());
    return names;
  };
  std::mt19937 rng(777);
  bool left = false;
  // Kills repeat, up to 40 rounds, until one lands after a temporary file is written but before it
  // replaces the hive.
  for (int round = 0; round < 40 && !left; ++round) {
    kill_a_writer(50000, 5000 + rng() % 100000);
    if (HasFatalFailure()) return;
    left = !leftovers().empty();
  }
  ASSERT_TRUE(left) << "no kill landed between the write and the rename";
  // The next save must keep this file, unlike the killed writer's.
  const std::filesystem::path running = oslayer::temp_file_for(hkcu, 1);
  std::ofstream(running) << "being written";

  auto sys = fresh();
  RegKey k;
  ASSERT_EQ(sys->reg_create_key(hkey_current_user, "Software\\Small", RegAccess::all_access, k), Status::ok);
  ASSERT_EQ(reg_set_text(*sys, k, "v", "after"), Status::ok);
  // Only the kept file may remain; the killed writer's file must be gone.
  EXPECT_EQ(leftovers(), std::vector<std::string>{running.filename().string()});
  EXPECT_EQ(reg_read_text(*sys, k, "v").value, "after");
  sys->reg_close_key(k);
}

struct ToolCase {
  std::vector<std::string> args;  // after "--file F set K V"
  RegValueType type;
  std::vector<std::uint8_t> data;
};

TEST_F(HostHive, RegToolStoresEachTypeAsWindowsDoes) {
  // Expected bytes: strings are UTF-16LE with terminator; REG_MULTI_SZ "x","yz" is x\0 yz\0 plus a
  // final \0, 12 bytes; DWORD 0x0A0B0C0D is stored little-endian as 0D 0C 0B 0A; 4294967295 is the
  // largest DWORD; binary is read as hex pairs.
  const ToolCase cases[] = {
      {{"REG_SZ", "a\xC3\xA9"}, RegValueType::sz, reg_sz_data("a\xC3\xA9")},
      {{"REG_EXPAND_SZ", "%TEMP%"}, RegValueType::expand_sz, reg_sz_data("%TEMP%")},
      {{"REG_MULTI_SZ", "x", "yz"}, RegValueType::multi_sz, {'x', 0, 0, 0, 'y', 0, 'z', 0, 0, 0, 0, 0}},
      {{"REG_DWORD", "0x0A0B0C0D"}, RegValueType::dword, {0x0D, 0x0C, 0x0B, 0x0A}},
      {{"REG_DWORD", "4294967295"}, RegValueType::dword, {0xFF, 0xFF, 0xFF, 0xFF}},
      {{"REG_QWORD", "1"}, RegValueType::qword, {1, 0, 0, 0, 0, 0, 0, 0}},
      {{"REG_BINARY", "00ff10"}, RegValueType::binary, {0x00, 0xFF, 0x10}},
      {{"REG_NONE"}, RegValueType::none, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "V" + std::to_string(n++);
    // Each case adds a new value under key K in the machine hive file; it is then read back
    // through a fresh System.
    std::vector<std::string> args = {"--file", hklm, "set", "K", name};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_EQ(reg_tool(args), 0) << c.args[0];
    auto sys = fresh();
    RegKey k;
    ASSERT_EQ(sys->reg_open_key(hkey_local_machine, "K", RegAccess::read, k), Status::ok);
    // 64 bytes exceeds every expected value; q.size gives the stored length to trim to.
    std::vector<std::uint8_t> buf(64);
    RegQuery q = sys->reg_query_value(k, name, buf);
    ASSERT_EQ(q.status, Status::ok);
    buf.resize(q.size);
    EXPECT_EQ(q.type, c.type) << c.args[0];
    EXPECT_EQ(buf, c.data) << c.args[0];
  }

  // Each command must exit with 1, print a "pelmark-reg: " message, and leave the file
  // byte-for-byte unchanged; 4294967296 is one past the DWORD range.
  const std::vector<std::vector<std::string>> refused = {
      {"set", "K", "V", "REG_DWORD", "4294967296"},
      {"set", "K", "V", "REG_DWORD", "-1"},
      {"set", "K", "V", "REG_DWORD", "12abc"},
      {"set", "K", "V", "REG_SZ"},
      {"set", "K", "V", "REG_SZ", "a", "b"},
      {"set", "K", "V", "REG_BINARY", "0g"},
      {"set", "K", "V", "REG_WHAT", "1"},
      {"set", "\\K", "V", "REG_SZ", "x"},
      {"delete-value", "K", "NoSuchValue"},
      {"delete-key", "NoSuchKey"},
      {"query", "NoSuchKey"},
  };
  const std::string before = slurp(hklm);
  for (auto args : refused) {
    // With "--file F" prepended, args[2] is the subcommand for the failure message.
    args.insert(args.begin(), {"--file", hklm});
    std::string err;
    EXPECT_EQ(reg_tool(args, &err), 1) << args[2] << " " << args.back();
    EXPECT_NE(err.find("pelmark-reg: "), std::string::npos);
  }
  EXPECT_EQ(slurp(hklm), before) << "a refused command changed the hive";
}

}  // namespace
