// Runs the collector on this machine the way get_system_info does, as often as the second argument says
// (default once), and prints each JSON reply on a line of its own (exit 0), or the rejection text on
// standard error (exit 1). The store lives under the roaming folder that the OS layer reports
// (XDG_CONFIG_HOME), in a folder named by the first argument (default "com.pelmark.test").
#include <cstdio>
#include <string>

#include "commands/system_info.hpp"
#include "oslayer/system.hpp"

int main(int argc, char** argv) {
  std::string identifier = argc > 1 ? argv[1] : "com.pelmark.test";
  auto& sys = oslayer::real_system();
  pelmark::store::StoreBuilder store(pelmark::store::roaming_app_folder(sys, identifier), "store.json");
  int runs = argc > 2 ? std::stoi(argv[2]) : 1;
  for (int i = 0; i < runs; ++i) {
    auto reply = app_lib::system_info_reply(sys, store);
    if (!reply.ok()) {
      std::fprintf(stderr, "%s\n", reply.error().display().c_str());
      return 1;
    }
    std::fwrite(reply.value().data(), 1, reply.value().size(), stdout);
    std::fputc('\n', stdout);
  }
  return 0;
}
