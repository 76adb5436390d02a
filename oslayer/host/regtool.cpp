// pelmark-reg: writes and reads the registry hive files of the Linux build,
// so that a machine's HKEY_LOCAL_MACHINE (which the program cannot write) can
// be given content, for example an installed application's Uninstall entry.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "hive.hpp"
#include "oslayer/registry.hpp"
#include "oslayer/text.hpp"

namespace {

using namespace oslayer;
using namespace oslayer::host;

constexpr const char* usage = R"(usage: pelmark-reg (--hive HKCU|HKLM | --file PATH) COMMAND ...

Commands:
  add-key KEY                    create KEY and every missing key above it
  set KEY NAME TYPE [DATA...]    store a value (KEY is created when missing)
  delete-value KEY NAME          remove one value
  delete-key KEY                 remove KEY with everything below it
  query KEY [NAME]               print KEY's values (or one value) and sub-keys

KEY is a path below the hive's root with "\" between names, for example
"SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\App". NAME "" is the
key's default value. TYPE and DATA:
  REG_SZ TEXT, REG_EXPAND_SZ TEXT   one text (stored as UTF-16 with its NUL)
  REG_MULTI_SZ TEXT...              any number of texts
  REG_DWORD N, REG_QWORD N          a number, decimal or 0x-prefixed hex
  REG_BINARY HEX                    bytes as hex digits
  REG_NONE                          no data

--hive HKCU is $PELMARK_HKCU_FILE or <XDG data folder>/pelmark/registry/HKEY_CURRENT_USER.json;
--hive HKLM is $PELMARK_HKLM_FILE or <XDG data folder>/pelmark/registry/HKEY_LOCAL_MACHINE.json.
)";

// Prints the message to standard error with the tool's prefix and returns 1, which callers return
// from main as the exit status.
int fail(const std::string& message) {
  std::cerr << "pelmark-reg: " << message << "\n";
  return 1;
}

std::optional<std::uint64_t> parse_number(const std::string& s, std::uint64_t max) {
  // Signs are refused here because strtoull would accept "-1" and wrap it to the largest value.
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  // Base 0 reads "0x"-prefixed text as hex and, as strtoull does, text with a leading 0 as octal,
  // so "0x10" is 16 and "010" is 8.
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  // Out-of-range input sets errno, trailing characters leave end short of the terminator, and
  // anything above `max` is refused; "4294967296" with max 0xFFFFFFFF gives nullopt.
  if (errno != 0 || *end != '\0' || v > max) return std::nullopt;
  return v;
}

std::optional<std::vector<std::uint8_t>> parse_hex(const std::string& s) {
  // Digits are taken in pairs, so an odd count fails; an empty string gives zero bytes.
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    // Each pair is read as a hex number of at most 0xFF, so "0aff" becomes the bytes 0x0a and
    // 0xff; a pair with an 'x' in it is refused.
    auto v = parse_number("0x" + s.substr(i, 2), 0xFF);
    if (!v || s[i] == 'x' || s[i + 1] == 'x') return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(*v));
  }
  return out;
}

struct Typed {
  RegValueType type;
  std::vector<std::uint8_t> data;
};

std::optional<Typed> typed_data(const std::string& type, const std::vector<std::string>& data, std::string& error) {
  // Sets `error` and gives null unless exactly one DATA argument was passed; each type that needs
  // a single text calls it.
  auto one = [&]() -> const std::string* {
    if (data.size() != 1) {
      error = type + " takes exactly one DATA argument";
      return nullptr;
    }
    return &data[0];
  };
  if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
    const std::string* t = one();
    if (t == nullptr) return std::nullopt;
    return Typed{type == "REG_SZ" ? RegValueType::sz : RegValueType::expand_sz, reg_sz_data(*t)};
  }
  // Any number of texts is allowed, including none.
  if (type == "REG_MULTI_SZ") return Typed{RegValueType::multi_sz, reg_multi_sz_data(data)};
  if (type == "REG_DWORD" || type == "REG_QWORD") {
    const std::string* t = one();
    if (t == nullptr) return std::nullopt;
    const bool dword = type == "REG_DWORD";
    auto v = parse_number(*t, dword ? 0xFFFFFFFFull : ~0ull);
    if (!v) {
      error = "not a " + std::string(dword ? "32" : "64") + "-bit unsigned number: " + *t;
      return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    // Bytes are stored low byte first: 0x12345678 as a DWORD becomes 78 56 34 12.
    for (int i = 0; i < (dword ? 4 : 8); ++i) bytes.push_back(static_cast<std::uint8_t>(*v >> (8 * i)));
    return Typed{dword ? RegValueType::dword : RegValueType::qword, std::move(bytes)};
  }
  if (type == "REG_BINARY") {
    const std::string* t = one();
    if (t == nullptr) return std::nullopt;
    auto bytes = parse_hex(*t);
    if (!bytes) {
      error = "not hex bytes: " + *t;
      return std::nullopt;
    }
    return Typed{RegValueType::binary, std::move(*bytes)};
  }
  if (type == "REG_NONE") {
    if (!data.empty()) {
      error = "REG_NONE takes no DATA";
      return std::nullopt;
    }
    return Typed{RegValueType::none, {}};
  }
  error = "unknown value type: " + type;
  return std::nullopt;
}

const char* type_name(RegValueType t) {
  switch (t) {
    case RegValueType::none: return "REG_NONE";
    case RegValueType::sz: return "REG_SZ";
    case RegValueType::expand_sz: return "REG_EXPAND_SZ";
    case RegValueType::binary: return "REG_BINARY";
    case RegValueType::dword: return "REG_DWORD";
    case RegValueType::multi_sz: return "REG_MULTI_SZ";
    case RegValueType::qword: return "REG_QWORD";
  }
  // Reached only for a type value outside the listed enumerators.
  return "REG_UNKNOWN";
}

void print_value(const HiveValue& v) {
  std::cout << (v.name.empty() ? "(default)" : v.name) << "\t" << type_name(v.type) << "\t";
  const std::string_view raw(reinterpret_cast<const char*>(v.data.data()), v.data.size());
  switch (v.type) {
    case RegValueType::sz:
    case RegValueType::expand_sz:
    case RegValueType::multi_sz: {
      // Trailing NULs are dropped and each inner NUL becomes a newline. A REG_MULTI_SZ therefore
      // prints one text per line, and a REG_SZ prints without its terminator.
      std::u16string u = utf16le_from_bytes(raw);
      while (!u.empty() && u.back() == u'\0') u.pop_back();
      for (auto& c : u)
        if (c == u'\0') c = u'\n';
      std::cout << utf16_to_utf8_lossy(u);
      break;
    }
    case RegValueType::dword:
    case RegValueType::qword: {
      std::uint64_t n = 0;
      // The bytes are read from the last one down, which restores the number from its
      // little-endian storage: 78 56 34 12 prints 305419896.
      for (std::size_t i = v.data.size(); i-- > 0;) n = n << 8 | v.data[i];
      std::cout << n;
      break;
    }
    default:
      // Other types, binary and none included, print as two lowercase hex digits per byte.
      for (auto b : v.data) std::printf("%02x", b);
      std::fflush(stdout);
  }
  // The size is the stored byte count, including the terminators of text values.
  std::cout << "\t(" << v.data.size() << " bytes)\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  // Usage goes to standard output. Asking for help exits 0, and no arguments at all exits 1.
  if (a.empty() || a[0] == "--help" || a[0] == "-h") {
    std::cout << usage;
    return a.empty() ? 1 : 0;
  }
  std::optional<std::string> file;
  // The hive option must come first, as exactly two arguments; anything else prints usage to
  // standard error and exits 1.
  if (a.size() >= 2 && a[0] == "--file") {
    file = a[1];
  } else if (a.size() >= 2 && a[0] == "--hive") {
    if (a[1] == "HKCU" || a[1] == "HKEY_CURRENT_USER")
      file = current_user_hive_path();
    else if (a[1] == "HKLM" || a[1] == "HKEY_LOCAL_MACHINE")
      file = local_machine_hive_path();
    else
      return fail("unknown hive: " + a[1] + " (HKCU or HKLM)");
    // The hive path functions give nullopt when no data folder can be found.
    if (!file) return fail("no data folder: set HOME, XDG_DATA_HOME or the hive's variable");
  } else {
    std::cerr << usage;
    return 1;
  }
  // Once the option is removed, a[0] is the command, a[1] the key path, and the rest are its
  // arguments.
  a.erase(a.begin(), a.begin() + 2);
  if (a.size() < 2) return fail("missing COMMAND or KEY (see --help)");
  const std::string command = a[0];
  auto path = split_key_path(a[1]);
  if (!path) return fail("not a key path: " + a[1]);

  // The lock is held from before the load until main returns, so the load, change and store happen
  // with no other holder of the hive file's lock in between; the program's registry takes the hive
  // file's lock around its own changes.
  HiveFileLock lock(*file);
  HiveKey root;
  if (Status s = load_hive_file(*file, root); s != Status::ok)
    return fail("cannot read " + *file + " (error " + std::to_string(code(s)) + ")");

  // Gives the exit status: 0 when the hive was written, and 1 with a message otherwise.
  auto store = [&]() {
    if (save_hive_file(*file, root) != Status::ok) return fail("cannot write " + *file);
    return 0;
  };
  // Walks the path from the root, creating each key that is missing, and returns the last one; an
  // empty path returns the root.
  auto make_path = [&]() -> HiveKey& {
    HiveKey* k = &root;
    for (const auto& part : *path) k = &k->add_key(utf8_lossy(part));
    return *k;
  };

  if (command == "add-key" && a.size() == 2) {
    make_path();
    return store();
  }
  // a[2] is the value name, a[3] the type and a[4] onward the data, so "set K V REG_DWORD 5" has
  // a.size() 5.
  if (command == "set" && a.size() >= 4) {
    std::string error;
    auto typed = typed_data(a[3], std::vector<std::string>(a.begin() + 4, a.end()), error);
    if (!typed) return fail(error);
    make_path().set_value(utf8_lossy(a[2]), typed->type, std::move(typed->data));
    return store();
  }
  if (command == "delete-value" && a.size() == 3) {
    HiveKey* k = find_path(root, *path);
    // A missing key and a missing value both report "no such value".
    if (k == nullptr || !k->remove_value(a[2])) return fail("no such value: " + a[2]);
    return store();
  }
  if (command == "delete-key" && a.size() == 2) {
    if (path->empty()) return fail("the root key cannot be deleted");
    // The key is removed from its parent, so the path is split into the parent's names and the
    // last name.
    std::vector<std::string> parent(path->begin(), path->end() - 1);
    HiveKey* k = find_path(root, parent);
    if (k == nullptr || !k->remove_key(path->back())) return fail("no such key: " + a[1]);
    return store();
  }
  if (command == "query" && (a.size() == 2 || a.size() == 3)) {
    const HiveKey* k = find_path(root, *path);
    if (k == nullptr) return fail("no such key: " + a[1]);
    if (a.size() == 3) {
      const HiveValue* v = k->find_value(a[2]);
      if (v == nullptr) return fail("no such value: " + a[2]);
      print_value(*v);
      return 0;
    }
    // Values are printed first, then each sub-key name with a trailing backslash.
    for (const auto& v : k->values) print_value(v);
    for (const auto& sub : k->keys) std::cout << sub.name << "\\\n";
    return 0;
  }
  // A known command given the wrong number of arguments also ends here.
  return fail("bad command or arguments: " + command + " (see --help)");
}
