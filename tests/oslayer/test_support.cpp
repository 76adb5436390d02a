#include "test_support.hpp"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#else
#include <signal.h>
#include <unistd.h>

#include "oslayer/host_system.hpp"
#endif

#include "oslayer/text.hpp"

namespace fs = std::filesystem;

namespace ostest {

struct TestSystem::Owned {
  std::unique_ptr<oslayer::System> sys;
};

namespace {

int process_id() {
#ifdef _WIN32
  return static_cast<int>(GetCurrentProcessId());
#else
  return static_cast<int>(::getpid());
#endif
}

std::string make_temp_dir() {
  std::random_device rd;
  fs::path p =
      fs::temp_directory_path() / ("pelmark-oslayer-" + std::to_string(process_id()) + "-" + std::to_string(rd()));
  fs::create_directories(p);
  return p.string();
}

}  // namespace

TestSystem::TestSystem() : dir_(make_temp_dir()) {
#ifdef _WIN32
  sys_ = &oslayer::real_system();
#else
  owned_ = new Owned{oslayer::make_host_system(dir_ + "/HKEY_CURRENT_USER.json", dir_ + "/HKEY_LOCAL_MACHINE.json")};
  sys_ = owned_->sys.get();
#endif
}

TestSystem::~TestSystem() {
#ifdef _WIN32
  for (const auto& t : trees_) {
    std::u16string w = oslayer::utf8_to_utf16(t);
    RegDeleteTreeW(HKEY_CURRENT_USER, reinterpret_cast<const wchar_t*>(w.c_str()));
    RegDeleteKeyW(HKEY_CURRENT_USER, reinterpret_cast<const wchar_t*>(w.c_str()));
  }
#endif
  delete owned_;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void TestSystem::delete_test_tree(const std::string& path) { trees_.push_back(path); }

std::string unique_name() {
  static std::atomic<int> n{0};
  return "pelmark-test-" + std::to_string(process_id()) + "-" + std::to_string(++n);
}

std::string self_dir() {
#ifdef _WIN32
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return fs::path(std::wstring(buf, n)).parent_path().string();
#else
  return fs::read_symlink("/proc/self/exe").parent_path().string();
#endif
}

std::string self_bare_name() {
#ifdef _WIN32
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return fs::path(std::wstring(buf, n)).stem().string();  // without ".exe"
#else
  return fs::read_symlink("/proc/self/exe").filename().string();
#endif
}

bool process_ended(int pid) {
#ifdef _WIN32
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return true;  // gone altogether
  bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
#else
  return ::kill(pid, 0) != 0 && errno == ESRCH;
#endif
}

namespace {

[[noreturn]] void sleep_for_ever() {
  for (;;) {
#ifdef _WIN32
    Sleep(INFINITE);
#else
    ::pause();
#endif
  }
}

void write_pid(const char* file) {
  std::FILE* f = std::fopen(file, "wb");
  if (f == nullptr) return;
  std::fprintf(f, "%d", process_id());
  std::fclose(f);
}

// A copy of this program named "wmic" only says so: the process tests plant
// it where a search by bare name would find it.
bool is_planted_wmic(const char* argv0) {
  std::string stem = fs::path(argv0 == nullptr ? "" : argv0).stem().string();
  for (auto& c : stem) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return stem == "wmic";
}

}  // namespace

// Child modes, started by the process tests as "<this program> --child MODE ...".
int run_child_mode(int argc, char** argv) {
  if (argc >= 1 && is_planted_wmic(argv[0])) {
    std::fputs(planted_wmic_answer, stdout);
    return 0;
  }
  if (argc < 3 || std::string_view(argv[1]) != "--child") return -1;
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  const std::string_view mode = argv[2];
  if ((mode == "hang" || mode == "hang-closed") && argc >= 4) {
    // Writes its process id to the file, then never ends: "hang" with its
    // output open after a first line, "hang-closed" with both streams closed.
    write_pid(argv[3]);
    std::fputs("started\n", stdout);
    std::fflush(stdout);
    if (mode == "hang-closed") {
      std::fclose(stdout);
      std::fclose(stderr);
    }
    sleep_for_ever();
  }
  if (mode == "wmic-utf16") {
    // What the emulator's wmic writes to a pipe: UTF-16LE after a byte-order mark.
    const std::u16string text = u"ProcessorId       \r\nBFEBFBFF000906EA  \r\n\r\n";
    std::string bytes = "\xff\xfe" + oslayer::utf16le_bytes(text);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    return 0;
  }
  if (mode == "echo-args") {
    // Each argument as "<length>:<UTF-8 bytes>\n", so any byte survives the check.
    std::vector<std::string> args(argv + 3, argv + argc);
#ifdef _WIN32
    // The narrow argv is in the ANSI code page; read the wide command line instead.
    int n = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
    args.clear();
    for (int i = 3; i < n; ++i)
      args.push_back(oslayer::utf16_to_utf8_lossy(reinterpret_cast<const char16_t*>(wargv[i])));
    LocalFree(wargv);
#endif
    for (const auto& a : args) {
      std::string line = std::to_string(a.size()) + ":" + a + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
    }
    return 0;
  }
  if (mode == "stdin") {
    std::size_t total = 0;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) total += n;
    std::printf("stdin-bytes=%zu", total);
    return 0;
  }
  if (mode == "bytes") {
    static const char out[] = "A\0B\xff\xfe\r\r\nend";
    std::fwrite(out, 1, sizeof out - 1, stdout);
    std::fputs("to stderr\n", stderr);
    return 7;
  }
  if (mode == "big" && argc >= 4) {
    // Interleaves both streams so that a reader of only one of them blocks the child.
    const long total = std::atol(argv[3]);
    std::string chunk(4096, 'o'), echunk(4096, 'e');
    for (long done = 0; done < total; done += 4096) {
      std::size_t n = static_cast<std::size_t>(std::min<long>(4096, total - done));
      std::fwrite(chunk.data(), 1, n, stdout);
      std::fwrite(echunk.data(), 1, n, stderr);
    }
    return 0;
  }
  std::fprintf(stderr, "unknown child mode\n");
  return 2;
}

}  // namespace ostest
