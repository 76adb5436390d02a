#include <sys/utsname.h>
#include <unistd.h>

#include "facilities/builtin.hpp"
#include "framework/json.hpp"

namespace pelmark::facilities {
namespace {

std::string host_os_version() {
  utsname u{};
  if (uname(&u) != 0) return "";
  return u.release;
}

}  // namespace

std::string os_info_script(std::string_view version) {
  fw::json info = {{"platform", "windows"}, {"osType", "windows"}, {"family", "windows"},
                   {"version", std::string(version)}, {"arch", "x86"}, {"exeExtension", "exe"},
                   {"eol", "\r\n"}};
  return "Object.defineProperty(window, \"__PELMARK_OS__\", {value: Object.freeze(" + info.dump() +
         ")});\n";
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
      int code = call.message.payload.value("code", 0);
      call.resolver.resolve(nullptr);
      call.app.exit(code);
      return true;
    }
    if (command == "restart") {
      call.resolver.resolve(nullptr);
      execl("/proc/self/exe", "/proc/self/exe", static_cast<char*>(nullptr));
      return true;
    }
    return false;
  };
  return spec;
}

}  // namespace pelmark::facilities
