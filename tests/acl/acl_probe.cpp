// The access grant in the running program: the real context (configuration, grant, embedded pages) in
// real windows. A script in each window's page invokes a table of commands through the page bridge and
// reports the answers; the probe compares them with what each window must get and exits 0 when all
// match. The framework's core-module queries are served by the built-in query unit.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "builtin_queries.hpp"
#include "framework/app.hpp"
#include "lib/context_creation.hpp"
#include "lib/shell.hpp"

namespace {

// One command a window's page must invoke. ok says whether the answer must resolve or be rejected,
// and value, when set, is parsed as JSON and compared with the answer.
struct Case {
  const char* command;
  const char* args;   // JSON
  bool ok;            // resolved (true) or rejected
  const char* value;  // expected JSON answer; nullptr: any
};

// The expected answers per window label, in the order the script invokes them and check compares
// them. webview_size passes the grant yet has no built-in answer. Application commands resolve
// with "reached" from commands below, and set_server must be unknown in both windows.
const std::map<std::string, std::vector<Case>>& cases() {
  static const std::map<std::string, std::vector<Case>> c = {
      {"main",
       {
           {"plugin:window|title", "{}", true, R"("Browser")"},
           {"plugin:window|title", R"({"label":"splashscreen"})", true, R"("Splash")"},
           {"plugin:window|is_visible", "{}", true, "false"},
           {"plugin:window|is_resizable", "{}", true, "true"},
           {"plugin:window|get_all_windows", "{}", true, R"(["main","splashscreen"])"},
           {"plugin:app|version", "{}", true, R"("0.1.0")"},
           {"plugin:app|name", "{}", true, R"("Pelmark")"},
           {"plugin:app|identifier", "{}", true, R"("com.quorvanta.dev")"},
           {"plugin:webview|get_all_webviews", "{}", true, nullptr},
           {"plugin:event|listen", R"({"event":"acl-probe","target":{"kind":"Any"},"handler":1})", true, nullptr},
           {"plugin:webview|webview_size", "{}", false,
            R"("Command plugin:webview|webview_size is granted but not implemented")"},
           {"plugin:window|close", "{}", false, R"("Command plugin:window|close not allowed by ACL")"},
           {"plugin:window|hide", "{}", false, R"("Command plugin:window|hide not allowed by ACL")"},
           {"plugin:window|set_title", R"({"value":"x"})", false,
            R"("Command plugin:window|set_title not allowed by ACL")"},
           {"plugin:app|app_hide", "{}", false, R"("Command plugin:app|app_hide not allowed by ACL")"},
           {"plugin:store|get", R"({"key":"id"})", false, R"("Command plugin:store|get not allowed by ACL")"},
           {"plugin:os|platform", "{}", false, R"("Command plugin:os|platform not allowed by ACL")"},
           {"get_system_info", "{}", true, R"("reached")"},
           {"read_pushed_from_store", "{}", true, R"("reached")"},
           {"set_server", "{}", false, R"("Command set_server not found")"},
       }},
      {"splashscreen",
       {
           {"plugin:event|listen", R"({"event":"acl-probe","target":{"kind":"Any"},"handler":1})", false,
            R"("Command plugin:event|listen not allowed by ACL")"},
           {"plugin:event|unlisten", R"({"event":"acl-probe","eventId":1})", false,
            R"("Command plugin:event|unlisten not allowed by ACL")"},
           {"plugin:window|title", "{}", false, R"("Command plugin:window|title not allowed by ACL")"},
           {"plugin:app|version", "{}", false, R"("Command plugin:app|version not allowed by ACL")"},
           {"plugin:store|get", R"({"key":"id"})", false, R"("Command plugin:store|get not allowed by ACL")"},
           {"get_system_info", "{}", true, R"("reached")"},
           {"close_splashscreen", "{}", true, R"("reached")"},
           {"set_server", "{}", false, R"("Command set_server not found")"},
       }},
  };
  return c;
}

// The command the script invokes last to hand back all its results; commands handles it, not a
// plugin.
constexpr const char* kReport = "acl_probe_report";

// Builds a script that runs the window's cases one after another on a promise chain, so answers
// arrive in case order, then reports them in one call. The __aclProbe flag makes repeated
// evaluation a no-op, which matters because the watcher thread evaluates the script every 300 ms
// until the page reports. If the bridge object is not there yet, the script does nothing and a
// later evaluation tries again.
std::string probe_script(const std::string& label) {
  fw::json list = fw::json::array();
  // Only the command and its parsed args go to the page; the expected answers stay here.
  for (const Case& c : cases().at(label)) list.push_back({c.command, fw::json::parse(c.args)});
  return "(function(){const P=window.__PELMARK__;if(!P||window.__aclProbe)return;window.__aclProbe=true;"
         "const cases=" +
         list.dump() +
         ";const results=[];let chain=Promise.resolve();"
         "for(const [cmd,args] of cases){chain=chain.then(()=>P.invoke(cmd,args).then("
         "v=>results.push({cmd,ok:true,value:v}),e=>results.push({cmd,ok:false,value:e})));}"
         "chain.then(()=>P.invoke('" +
         std::string(kReport) + "',{window:" + fw::json(label).dump() + ",results}));})();";
}

// Shared by the report handler and the watcher thread, and guarded by m.
std::mutex m;
std::set<std::string> reported;
int failures = 0;

// Compares a window's results with its cases by position. A count mismatch counts as one failure
// and prints no per-case lines.
void check(const std::string& label, const fw::json& results) {
  const auto& expected = cases().at(label);
  if (!results.is_array() || results.size() != expected.size()) {
    std::printf("FAIL %s: %zu answers for %zu cases\n", label.c_str(), results.size(), expected.size());
    ++failures;
    return;
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Case& c = expected[i];
    const fw::json& r = results[i];
    // A missing ok defaults to the opposite of the expectation, so an answer without ok always
    // fails. value is compared only when the case names one.
    const bool ok = r.value("ok", !c.ok) == c.ok && (c.value == nullptr || r["value"] == fw::json::parse(c.value));
    std::printf("%s %s %s -> %s %s\n", ok ? "ok  " : "FAIL", label.c_str(), c.command,
                r.value("ok", false) ? "resolved" : "rejected", r["value"].dump().c_str());
    if (!ok) ++failures;
  }
}

bool commands(fw::Invoke& inv) {
  const std::string& name = inv.message.command;
  if (name == kReport) {
    const std::string label = inv.message.payload.value("window", "");
    std::lock_guard l(m);
    // Only the first report from a known label is checked. Repeats from extra evaluations and
    // unknown labels are ignored but still resolved.
    if (cases().contains(label) && reported.insert(label).second) check(label, inv.message.payload["results"]);
    inv.resolver.resolve(nullptr);
    // Ends the run once every window has reported: exit code 0 when all cases matched, 1
    // otherwise.
    if (reported.size() == cases().size()) {
      std::fflush(stdout);
      inv.app.exit(failures == 0 ? 0 : 1);
    }
    return true;
  }
  // The application's own commands reach its handler whatever the window; nothing else runs here.
  if (app_lib::match_command(name)) {
    inv.resolver.resolve("reached");
    return true;
  }
  return false;
}

// Serves the core-module commands through the framework's built-in query unit.
fw::PluginSpec core_module(const std::string& module) {
  fw::PluginSpec p;
  p.name = module;
  p.on_command = [module](const std::string& command, fw::Invoke& inv) {
    const std::string label = inv.message.webview ? inv.message.webview->label() : std::string();
    return fw::builtin::answer(inv.app, label, module, command, inv.message.payload, inv.resolver);
  };
  return p;
}

}  // namespace

int main() {
  fw::Builder builder;
  // Registers the three core modules whose queries the cases call.
  for (const char* module : {"app", "window", "webview"}) builder.plugin(core_module(module));
  builder.invoke_handler(&commands);
  // Built from create_app_context over the embedded assets, so the checks run against that
  // context's grant.
  auto built = builder.build(app_lib::create_app_context(app_lib::embedded_asset_descriptor()));
  if (!built.ok()) {
    std::printf("FAIL build: %s\n", built.error().display().c_str());
    return 1;
  }
  fw::App app = std::move(built.value());
  const fw::AppHandle handle = app.handle();
  // The detached watcher thread exits with code 3 if both windows have not reported within 60
  // seconds.
  std::thread([handle] {
    // Keep asking each page to run the probe until both have reported (a page may still be loading).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard l(m);
        if (reported.size() == cases().size()) return;
      }
      for (const auto& [label, _] : cases())
        if (auto w = handle.get_window(label)) w->eval(probe_script(label));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::printf("FAIL timeout: the pages did not report\n");
    std::fflush(stdout);
    handle.exit(3);
  }).detach();
  // Blocks until one of the exits above ends the loop; run events are ignored.
  app.run([](const fw::AppHandle&, const fw::RunEvent&) {});
}
