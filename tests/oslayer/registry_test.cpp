// The registry through System, against the build's real implementation.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "oslayer/registry.hpp"
#include "oslayer/text.hpp"
#include "test_support.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

using namespace oslayer;

namespace {

class Registry : public ::testing::Test {
 protected:
  // The key name is unique to this process and case (unique_name adds the process id and a
  // counter), and delete_test_tree only records the path, so the tree is removed when t_ is
  // destroyed, after every guard in the case has gone.
  Registry() : base_("Software\\PelmarkOsTest\\" + ostest::unique_name()) {
    // Only this case's own key: the shared parent holds the keys of cases running beside it in other
    // processes (on Windows the registry is the machine's), and removing it would pull them away.
    t_.delete_test_tree(base_);
  }

  System& sys() { return t_.sys(); }

  // Creates the key, or opens it if it already exists, under the current user. A failure is
  // recorded as a non-fatal expectation and yields an empty guard, so callers must ASSERT_TRUE on
  // the result before using it.
  RegKeyGuard create(const std::string& sub, RegAccess access = RegAccess::all_access) {
    RegKey k;
    Status s = sys().reg_create_key(hkey_current_user, sub, access, k);
    EXPECT_EQ(s, Status::ok) << sub;
    return s == Status::ok ? RegKeyGuard(sys(), k) : RegKeyGuard();
  }

  // Reads the value's stored bytes unchanged into a 64 KiB buffer. q receives the status, type and
  // size. The result is cut to the reported size on ok and is empty on any other status, including
  // more_data.
  std::vector<std::uint8_t> raw(RegKey key, const std::string& name, RegQuery& q) {
    std::vector<std::uint8_t> buf(65536);
    q = sys().reg_query_value(key, name, buf);
    buf.resize(q.status == Status::ok ? q.size : 0);
    return buf;
  }

  // Stores bytes exactly as given, with the given type, bypassing the text helpers so that
  // malformed or unterminated data can be planted. The ASSERT inside this void helper ends only
  // the helper, not the calling test.
  void set_raw(RegKey key, const std::string& name, RegValueType type, const std::string& bytes) {
    std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    ASSERT_EQ(sys().reg_set_value(key, name, type, data), Status::ok);
  }

  // t_ is declared before base_, so it is built first and destroyed last, after base_.
  ostest::TestSystem t_;
  std::string base_;
};

TEST_F(Registry, MachineIdRoundTripIsRegSzWithTheNulCounted) {
  const std::string id = "0190a6b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b";
  {
    // The block ends this guard before the key is opened again below.
    RegKeyGuard key = create(base_);
    ASSERT_TRUE(key);
    ASSERT_EQ(reg_set_text(sys(), key.get(), "MachineID", id), Status::ok);
  }
  // A second create opens what the first one made.
  RegKeyGuard key = create(base_);
  ASSERT_TRUE(key);
  RegQuery q;
  std::vector<std::uint8_t> data = raw(key.get(), "MachineID", q);
  ASSERT_EQ(q.status, Status::ok);
  EXPECT_EQ(q.type, RegValueType::sz);
  // The size is in bytes of UTF-16 and includes the terminator: the 36-character id plus its NUL
  // is 37 units, which is 74 bytes.
  EXPECT_EQ(q.size, (id.size() + 1) * 2);
  ASSERT_GE(data.size(), 2u);
  EXPECT_EQ(data[data.size() - 1], 0);
  EXPECT_EQ(data[data.size() - 2], 0);
  EXPECT_EQ(data, reg_sz_data(id));

  // A null buffer asks for the size only.
  RegQuery size_only = sys().reg_query_value(key.get(), "MachineID", {});
  // An empty buffer still reports ok and the full size, the same 74 bytes as the full read.
  EXPECT_EQ(size_only.status, Status::ok);
  EXPECT_EQ(size_only.size, q.size);

  auto text = reg_read_text(sys(), key.get(), "MachineID");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value, id);
  // Value names compare without regard to case, as on Windows.
  EXPECT_EQ(reg_read_text(sys(), key.get(), "machineid").value, id);
}

TEST_F(Registry, TextReadGrowsPastTheFirstBufferOnMoreData) {
  RegKeyGuard key = create(base_);
  ASSERT_TRUE(key);
  std::string long_text;
  // 3000 ASCII letters. The euro sign adds one UTF-16 unit and the emoji a surrogate pair of two,
  // so with the NUL the value is 3004 units, or 6008 bytes.
  for (int i = 0; i < 3000; ++i) long_text.push_back(static_cast<char>('a' + i % 26));
  long_text += "\xE2\x82\xAC\xF0\x9F\x98\x80";  // and non-ASCII at the very end
  ASSERT_EQ(reg_set_text(sys(), key.get(), "Long", long_text), Status::ok);

  // A buffer of reg_text_initial_buffer bytes is too small for 6008, so the query answers
  // more_data together with the true type and size.
  std::vector<std::uint8_t> small(reg_text_initial_buffer);
  RegQuery q = sys().reg_query_value(key.get(), "Long", small);
  EXPECT_EQ(q.status, Status::more_data);
  EXPECT_EQ(q.type, RegValueType::sz);
  EXPECT_EQ(q.size, (3000 + 1 + 2 + 1) * 2u);

  // Despite the short first buffer, the whole text, including the non-ASCII tail, must come back
  // intact.
  auto text = reg_read_text(sys(), key.get(), "Long");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value, long_text);
}

// One value to plant, with its expected read status and, for ok only, the expected UTF-8 text.
struct TextCase {
  const char* name;
  RegValueType type;
  std::string bytes;  // raw data as stored
  Status status;
  std::string text;
};

// UTF-16LE bytes with no terminator; the cases append their own NULs.
std::string le(const std::u16string& s) { return utf16le_bytes(s); }

TEST_F(Registry, TextReadAcceptsOnlyTheStringTypes) {
  using std::string_literals::operator""s;
  // Multi strings are joined with a newline and their closing empty string dropped. Any number of
  // trailing NULs, or none, is accepted, and both Empty and NoData read as "". An unpaired high
  // surrogate becomes the replacement character. Non-string types are rejected even when their
  // bytes are valid UTF-16.
  const TextCase cases[] = {
      {"Sz", RegValueType::sz, le(u"abc") + "\0\0"s, Status::ok, "abc"},
      {"Expand", RegValueType::expand_sz, le(u"%SystemRoot%\\x") + "\0\0"s, Status::ok, "%SystemRoot%\\x"},
      {"Multi", RegValueType::multi_sz, le(u"one") + "\0\0"s + le(u"two") + "\0\0\0\0"s, Status::ok, "one\ntwo"},
      {"ManyNuls", RegValueType::sz, le(u"x") + "\0\0\0\0\0\0"s, Status::ok, "x"},
      {"NoNul", RegValueType::sz, le(u"bare"), Status::ok, "bare"},
      {"Empty", RegValueType::sz, "\0\0"s, Status::ok, ""},
      {"NoData", RegValueType::sz, "", Status::ok, ""},
      {"Unpaired", RegValueType::sz,
       "\x00\xD8"
       "a\0\0\0"s,
       Status::ok,
       "\xEF\xBF\xBD"
       "a"},
      {"Dword", RegValueType::dword, "\x05\0\0\0"s, Status::unsupported_type, ""},
      {"Binary", RegValueType::binary, le(u"abc"), Status::unsupported_type, ""},
      {"None", RegValueType::none, "", Status::unsupported_type, ""},
  };
  RegKeyGuard key = create(base_);
  ASSERT_TRUE(key);
  // Every value is written before any is read, so each read runs on a key holding all the others.
  for (const auto& c : cases) set_raw(key.get(), c.name, c.type, c.bytes);
  for (const auto& c : cases) {
    auto r = reg_read_text(sys(), key.get(), c.name);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The text is compared only where the read is expected to succeed.
    if (c.status == Status::ok) {
      EXPECT_EQ(r.value, c.text) << c.name;
    }
  }
  // A name that was never written is not_found, not an empty text.
  EXPECT_EQ(reg_read_text(sys(), key.get(), "Missing").status, Status::file_not_found);
}

TEST_F(Registry, DwordReadWantsRegDword) {
  RegKeyGuard key = create(base_);
  ASSERT_TRUE(key);
  ASSERT_EQ(reg_set_dword(sys(), key.get(), "Major", 0x0A0B0C0Du), Status::ok);
  ASSERT_EQ(reg_set_text(sys(), key.get(), "Text", "10"), Status::ok);
  auto d = reg_read_dword(sys(), key.get(), "Major");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value, 0x0A0B0C0Du);
  RegQuery q;
  // The number is stored little-endian: 0x0A0B0C0D is kept as 0D 0C 0B 0A.
  EXPECT_EQ(raw(key.get(), "Major", q), (std::vector<std::uint8_t>{0x0D, 0x0C, 0x0B, 0x0A}));
  // A string holding "10" is not converted to a number.
  EXPECT_EQ(reg_read_dword(sys(), key.get(), "Text").status, Status::unsupported_type);
  EXPECT_EQ(reg_read_dword(sys(), key.get(), "Missing").status, Status::file_not_found);
}

TEST_F(Registry, UninstallScanFindsTheKeysTheTestCreated) {
  const std::string root = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  // A fresh tag keeps these sub-keys apart from those of concurrent runs, because the Uninstall
  // key is shared.
  const std::string tag = ostest::unique_name();
  struct App {
    std::string sub, display, version;
  };
  const App apps[] = {{tag + "-wexa", "Wexa Secure Browser", "3.1"},
                      {tag + "-other", "  Other \xC3\x84pp  ", "1.0"},
                      {tag + "-nameless", "", ""}};
  for (const auto& a : apps) {
    // The path is queued for removal before the key is created, so it is cleaned up even if a
    // later assertion stops the case.
    t_.delete_test_tree(root + "\\" + a.sub);
    RegKeyGuard k = create(root + "\\" + a.sub);
    ASSERT_TRUE(k);
    if (!a.display.empty()) {
      ASSERT_EQ(reg_set_text(sys(), k.get(), "DisplayName", a.display), Status::ok);
    }
    if (!a.version.empty()) {
      ASSERT_EQ(reg_set_text(sys(), k.get(), "DisplayVersion", a.version), Status::ok);
    }
  }

  RegKey uninstall;
  ASSERT_EQ(sys().reg_open_key(hkey_current_user, root, RegAccess::read, uninstall), Status::ok);
  RegKeyGuard g(sys(), uninstall);
  // The list can hold other programs' entries, so each expected name is searched for rather than
  // the whole list compared.
  std::vector<std::string> names = reg_sub_key_names(sys(), uninstall);
  int found = 0;
  for (const auto& a : apps) {
    ASSERT_NE(std::find(names.begin(), names.end(), a.sub), names.end()) << a.sub;
    RegKey app;
    ASSERT_EQ(sys().reg_open_key(uninstall, a.sub, RegAccess::read, app), Status::ok);
    RegKeyGuard ag(sys(), app);
    auto display = reg_read_text(sys(), app, "DisplayName");
    // The nameless entry has no DisplayName; it is left out of found, so only two entries count.
    if (a.display.empty()) {
      EXPECT_EQ(display.status, Status::file_not_found);
      continue;
    }
    ++found;
    EXPECT_EQ(display.value, a.display);  // untrimmed, as stored
    EXPECT_EQ(reg_read_text(sys(), app, "DisplayVersion").value, a.version);
    EXPECT_EQ(reg_read_text(sys(), app, "Publisher").status, Status::file_not_found);
  }
  EXPECT_EQ(found, 2);
}

TEST_F(Registry, EnumerationEndsWithNoMoreItemsAndReportsShortBuffers) {
  RegKeyGuard key = create(base_);
  ASSERT_TRUE(key);
  // The guards of these sub-keys are temporaries and are dropped at once; only the keys themselves
  // are needed.
  for (const char* sub : {"beta", "Alpha", "gamma"}) create(base_ + "\\" + sub);
  std::vector<std::string> names;
  std::string name;
  std::uint32_t i = 0;
  // Indices run up from zero until a call fails; the first failing index must then answer
  // no_more_items.
  for (; sys().reg_enum_key(key.get(), i, name) == Status::ok; ++i) names.push_back(name);
  EXPECT_EQ(sys().reg_enum_key(key.get(), i, name), Status::no_more_items);
  // Enumeration order is not assumed, so gamma's index is taken before sorting. Byte order then
  // puts "Alpha" first, because uppercase letters sort before lowercase.
  const auto gamma = static_cast<std::uint32_t>(std::find(names.begin(), names.end(), "gamma") - names.begin());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "gamma"}));  // stored case
  // "gamma" needs 6 units with its NUL.
  EXPECT_EQ(sys().reg_enum_key(key.get(), gamma, name, 5), Status::more_data);
  // A buffer of 6 units, exactly "gamma" plus its NUL, is enough; 5 units reports more_data.
  EXPECT_EQ(sys().reg_enum_key(key.get(), gamma, name, 6), Status::ok);
  EXPECT_EQ(name, "gamma");
}

TEST_F(Registry, OpenCloseAndAccessErrorsUseWindowsCodes) {
  RegKeyGuard made = create(base_ + "\\Child");
  ASSERT_TRUE(made);
  RegKey k;
  EXPECT_EQ(sys().reg_open_key(hkey_current_user, base_ + "\\Missing", RegAccess::read, k), Status::file_not_found);
  // Key names compare without regard to case.
  std::string upper = base_ + "\\CHILD";
  // The whole path is uppercased, base_ included, not just the child's name.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  ASSERT_EQ(sys().reg_open_key(hkey_current_user, upper, RegAccess::read, k), Status::ok);
  // A key opened for reading cannot be written.
  EXPECT_EQ(reg_set_text(sys(), k, "V", "x"), Status::access_denied);
  // An empty sub-key opens the key itself again.
  RegKey again;
  ASSERT_EQ(sys().reg_open_key(k, "", RegAccess::read, again), Status::ok);
  EXPECT_EQ(sys().reg_close_key(again), Status::ok);
  EXPECT_EQ(sys().reg_close_key(k), Status::ok);
  // A second close of the same handle is reported as invalid_handle. Closing the predefined root
  // is accepted.
  EXPECT_EQ(sys().reg_close_key(k), Status::invalid_handle);
  EXPECT_EQ(sys().reg_close_key(hkey_current_user), Status::ok);
}

// Keys of the current user are one for both views: every view opens the same key.
TEST_F(Registry, EveryViewOpensAKeyOfTheCurrentUser) {
  {
    RegKeyGuard made = create(base_);
    ASSERT_TRUE(made);
    ASSERT_EQ(reg_set_text(sys(), made.get(), "V", "same"), Status::ok);
  }
  // Each view is opened from the same path and must see the one value written above.
  for (RegView view : {RegView::native, RegView::wow64_64, RegView::wow64_32}) {
    RegKey k;
    ASSERT_EQ(sys().reg_open_key(hkey_current_user, base_, RegAccess::read, k, view), Status::ok);
    RegKeyGuard guard(sys(), k);
    auto text = reg_read_text(sys(), k, "V");
    ASSERT_TRUE(text.ok()) << static_cast<std::uint32_t>(view);
    EXPECT_EQ(text.value, "same");
  }
}

#ifdef _WIN32
// HKEY_LOCAL_MACHINE\SOFTWARE has a 64-bit and a 32-bit view on 64-bit
// Windows; the view flag decides which one a key is opened in, whatever the
// program's own bitness.
TEST(RegistryViews, TheViewFlagChoosesTheMachineView) {
  const std::string name = ostest::unique_name();
  // The name is widened byte by byte. This works because unique_name yields only ASCII.
  const std::wstring only64 = L"SOFTWARE\\" + std::wstring(name.begin(), name.end()) + L"-64";
  const std::wstring only32 = L"SOFTWARE\\" + std::wstring(name.begin(), name.end()) + L"-32";
  auto make = [](const std::wstring& path, REGSAM view) {
    HKEY k = nullptr;
    LSTATUS s = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS | view, nullptr, &k, nullptr);
    if (s == ERROR_SUCCESS) RegCloseKey(k);
    return s;
  };
  // Creating keys under HKEY_LOCAL_MACHINE needs rights the run may lack, so the case is skipped
  // rather than failed.
  if (make(only64, KEY_WOW64_64KEY) == ERROR_ACCESS_DENIED) GTEST_SKIP() << "HKEY_LOCAL_MACHINE is not writable";
  ASSERT_EQ(make(only32, KEY_WOW64_32KEY), ERROR_SUCCESS);

  struct Case {
    std::string path;
    RegView view;
    Status expected;
  } cases[] = {
      {"SOFTWARE\\" + name + "-64", RegView::wow64_64, Status::ok},
      {"SOFTWARE\\" + name + "-64", RegView::wow64_32, Status::file_not_found},
      {"SOFTWARE\\" + name + "-32", RegView::wow64_32, Status::ok},
      {"SOFTWARE\\" + name + "-32", RegView::wow64_64, Status::file_not_found},
      // The 32-bit view is the 64-bit one's Wow6432Node: the path of the second Uninstall root.
      {"SOFTWARE\\Wow6432Node\\" + name + "-32", RegView::wow64_32, Status::ok},
      {"SOFTWARE\\Wow6432Node\\" + name + "-32", RegView::wow64_64, Status::ok},
  };
  for (const auto& c : cases) {
    RegKey k;
    // The real system is used directly, since this case has no fixture.
    EXPECT_EQ(real_system().reg_open_key(hkey_local_machine, c.path, RegAccess::read, k, c.view), c.expected)
        << c.path << " view " << static_cast<std::uint32_t>(c.view);
    // Only keys that were actually opened are closed.
    if (c.expected == Status::ok) real_system().reg_close_key(k);
  }
  // Each key is deleted with the same view flag it was created in.
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, only64.c_str(), KEY_WOW64_64KEY, 0);
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, only32.c_str(), KEY_WOW64_32KEY, 0);
}
#endif

}  // namespace
