/*
 * Supplies the small built-in plugin specs and the platform helpers behind them. os_plugin() puts
 * the host version into a script that defines a frozen, read-only window.__PELMARK_OS__.
 * http_plugin() and notification_plugin() carry only their names. process_plugin() answers the
 * "exit" and "restart" commands and leaves every other command to other handlers.
 */
#include "facilities/builtin.hpp"
#include "framework/json.hpp"
#include "framework/process_end.hpp"

#ifdef _WIN32
#include <windows.h>

#include <string>
#include <vector>
#else
#include <sys/utsname.h>
#include <unistd.h>
#endif

namespace pelmark::facilities {
namespace {

#ifdef _WIN32
// "major.minor.build" of the running system. RtlGetVersion tells the truth; GetVersionEx reports
// what the executable's manifest declares.
std::string host_os_version() {
  using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // GetModuleHandleW does not load the library: when ntdll is not found, or lacks the export, the
  // version is an empty string.
  auto get = ntdll
                 ? reinterpret_cast<GetVersion>(reinterpret_cast<void (*)()>(::GetProcAddress(ntdll, "RtlGetVersion")))
                 : nullptr;
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (get == nullptr || get(&info) != 0) return "";
  return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
         std::to_string(info.dwBuildNumber);
}

// Starts this program again with the command line it was started with, then ends this process.
void restart_process() {
  // 32768 wide characters is the longest extended path; a result that fills the buffer was cut
  // short and stops the restart.
  std::vector<wchar_t> exe(32768);
  DWORD n = ::GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
  if (n == 0 || n >= exe.size()) return;
  std::wstring line = ::GetCommandLineW();  // CreateProcessW may write to its command line
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // On failure this process simply goes on running.
  if (!::CreateProcessW(exe.data(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  fw::end_process(0);
}
#else
// The kernel release string from uname, not a distribution version.
std::string host_os_version() {
  utsname u{};
  if (uname(&u) != 0) return "";
  return u.release;
}

// Replaces this process with a new run of the same program.
void restart_process() { execl("/proc/self/exe", "/proc/self/exe", static_cast<char*>(nullptr)); }
#endif

}  // namespace

std::string os_info_script(std::string_view version) {
  // Only the version varies; the other fields are the same fixed strings on every host.
  fw::json info = {
      {"platform", "windows"}, {"osType", "windows"},   {"family", "windows"}, {"version", std::string(version)},
      {"arch", "x86"},         {"exeExtension", "exe"}, {"eol", "\r\n"}};
  // defineProperty without flags makes the property non-writable and non-configurable, and
  // freezing makes its fields read-only.
  return "Object.defineProperty(window, \"__PELMARK_OS__\", {value: Object.freeze(" + info.dump() + ")});\n";
}

fw::PluginSpec os_plugin() {
  fw::PluginSpec spec;
  spec.name = "os";
  spec.init_scripts.push_back(os_info_script(host_os_version()));
  return spec;
}

fw::PluginSpec http_plugin() {
  fw::PluginSpec spec;
  spec.name = "http";
  return spec;
}

fw::PluginSpec notification_plugin() {
  fw::PluginSpec spec;
  spec.name = "notification";
  return spec;
}

fw::PluginSpec process_plugin() {
  fw::PluginSpec spec;
  spec.name = "process";
  spec.on_command = [](const std::string& command, fw::Invoke& call) {
    if (command == "exit") {
      // A payload without "code" exits with 0.
      int code = call.message.payload.value("code", 0);
      call.resolver.resolve(nullptr);
      call.app.exit(code);
      return true;
    }
    if (command == "restart") {
      call.resolver.resolve(nullptr);
      // restart_process returns only when the new run could not be started; the call has already
      // been resolved either way.
      restart_process();
      return true;
    }
    // False tells the caller this plugin did not handle the command.
    return false;
  };
  return spec;
}

}  // namespace pelmark::facilities
