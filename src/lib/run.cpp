#include "lib/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app_settings/settings.hpp"
#include "facilities/builtin.hpp"
#include "framework/app.hpp"
#include "framework/process_end.hpp"
#include "lib/app_state.hpp"
#include "lib/context_creation.hpp"
#include "lib/shell.hpp"
#include "log/log.hpp"
#include "log/plugin.hpp"
#include "store/plugin.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "oslayer/text.hpp"
#endif

namespace app_lib {
namespace {

// The process's own arguments, the program's path first.
#ifdef _WIN32
std::vector<std::string> command_line() {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (argv == nullptr) return args;
  for (int i = 0; i < count; ++i) {
    std::wstring_view arg(argv[i]);
    args.push_back(oslayer::utf16_to_utf8_lossy(std::u16string(arg.begin(), arg.end())));
  }
  ::LocalFree(argv);
  return args;
}
#else
std::vector<std::string> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}
#endif

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += fw::debug_quote(items[i]);
  }
  return out + "]";
}

[[noreturn]] void die_with_panic(const std::string& message) {
  const std::string line = "thread 'main' panicked: " + message;
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  // The log file too, before the box waits for its answer: the one trace left once the program has
  // ended. An end before the setup hook has installed the logger (a missing web view runtime, say)
  // gets the logger the hook would have installed, for this line.
  if (pelmark::log::max_level() == pelmark::log::Level::Off) {
    const fw::Config config = pelmark::settings::app_config();
    pelmark::log::Settings settings = log_settings();
    if (pelmark::log::complete(settings, config.product_name, config.identifier)) pelmark::log::install(settings);
  }
  pelmark::log::error("app_lib", line);
  fw::show_fatal_error(line);
  fw::end_process(101);
}

void start_up() {
  // The arguments and the kiosk flag, logged before any logger exists: both records are dropped.
  std::vector<std::string> args = command_line();
  pelmark::log::info("app_lib", "arguments: " + debug_list(args));
  bool kiosk = false;
  for (const auto& a : args)
    if (a == "kiosk") kiosk = true;
  pelmark::log::info("app_lib", std::string("Running app in kiosk mode set to : ") + (kiosk ? "true" : "false"));

  // The builder: the five facilities in order, the managed state, then the hooks.
  fw::Builder builder;
  builder.plugin(pelmark::facilities::os_plugin());
  builder.plugin(pelmark::store::plugin());
  builder.plugin(pelmark::facilities::http_plugin());
  builder.plugin(pelmark::facilities::process_plugin());
  builder.plugin(pelmark::facilities::key_blocking_plugin({pelmark::facilities::block_all_groups, {}, std::nullopt}));
  builder.manage<AppState>();
  builder.manage<InitState>();
  builder.setup(setup_app);
  builder.on_window_event(handle_window_event);
  builder.invoke_handler(dispatch_command);

  // The application context, built on a thread of its own with an 8 MiB stack and waited for.
  fw::Context context = create_app_context(embedded_asset_descriptor());

  // Build the application and hand this thread to the event loop for good.
  auto app = builder.build(std::move(context));
  if (!app.ok()) fw::panic("error while running application: " + app.error().display());
  app.value().run(handle_run_event);
}

}  // namespace

void run() {
  try {
    start_up();
  } catch (const std::exception& e) {
    die_with_panic(e.what());
  } catch (...) {
    die_with_panic("unknown panic");
  }
  fw::end_process(101);  // the event loop never returns
}

}  // namespace app_lib
