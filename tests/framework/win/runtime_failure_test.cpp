// A runtime that fails the Windows backend: one that never makes the environment or a web view, a
// browser process that ends, a page whose render process ends each time it is loaded, an exception
// let out by a handler the runtime calls, and a profile that stores no permissions or does not know
// their kinds; and what still acts once the program ends with a failure (while its message box would
// be up). Each case runs this program again as a child that builds an application on the test
// web-view environment (the backend allows one application a process) and reports how it ended; the
// time limit is short here.
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "fake_webview2.hpp"
#include "framework/app.hpp"
#include "framework/log.hpp"
#include "framework/memory_assets.hpp"
#include "win/com.hpp"
#include "win/loader.hpp"

namespace {

// ---- the child ---------------------------------------------------------------------------------------

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

fw::Context context(bool visible) {
  fw::Context ctx;
  ctx.config.product_name = "wv2-failure";
  ctx.config.identifier = "dev.pelmark.wv2-failure";
  fw::WindowConfig main_w;
  main_w.label = "main";
  main_w.title = "WV Failing";
  main_w.url = "index.html";
  main_w.visible = visible;
  ctx.config.windows = {main_w};
  ctx.assets = std::make_shared<fw::MemoryAssets>(fw::MemoryAssets{{"/index.html", "<index>"}});
  return ctx;
}

// Where the program would now show its failure in a message box, whose message loop dispatches the
// thread's messages: the pages are gone and their windows hidden, and what the page would still do
// reaches nothing.
void report_after_failure(const int& acts) {
  auto views = wv2fake::views();
  bool closed = !views.empty(), hidden = !views.empty();
  for (const auto& v : views) {
    closed = closed && v.closed();
    hidden = hidden && !IsWindowVisible(v.parent());
  }
  say(std::string("web views closed: ") + (closed ? "yes" : "no"));
  say(std::string("windows hidden: ") + (hidden ? "yes" : "no"));
  bool taken = false;
  for (auto& v : views)
    taken = v.post_from_page("http://app.localhost/index.html", R"({"cmd":"act","payload":{},"__reply":7})") || taken;
  // The page's own later call was due 300 ms after its load.
  wv2fake::pump([] { return false; }, 1500);
  say(std::string("page calls after the failure: ") + (taken || acts > 0 ? "taken" : "none"));
}

int child(const std::string& scenario) {
  fw::set_log_sink([](fw::LogLevel level, std::string_view, std::string_view message) {
    if (level == fw::LogLevel::Error) say("error: " + std::string(message));
    if (level == fw::LogLevel::Warn) say("warning: " + std::string(message));
  });
  fw::win::set_environment_factory(&wv2fake::create_environment);
  fw::win::set_start_time_limit(std::chrono::milliseconds(1500));
  wv2fake::Behaviour b;
  b.environment_never_ready = scenario == "no-environment";
  b.controllers_never_ready = scenario == "no-controller";
  b.browser_exits_after_first_page = scenario == "browser-exits";
  b.render_exits_after_every_page = scenario == "page-keeps-crashing";
  b.browser_exit_code = 0x5e;
  b.permission_kinds_unknown = scenario == "permission-kinds-unknown";
  b.profile_keeps_no_permissions = scenario == "no-permission-store";
  wv2fake::set_behaviour(b);
  const bool until_first_page = b.permission_kinds_unknown || b.profile_keeps_no_permissions;
  // The page fails the program as soon as it has loaded, and would go on to call "act" later.
  if (scenario == "fails-with-a-live-page")
    wv2fake::set_page_calls("http://app.localhost/index.html 0 fail-now;http://app.localhost/index.html 300 act");

  fw::Builder builder;
  int acts = 0;
  builder.invoke_handler([&acts](fw::Invoke& inv) {
    if (inv.message.command == "fail-now") fw::panic("failed on purpose");
    if (inv.message.command != "act") return false;
    ++acts;
    inv.resolver.resolve(nullptr);
    return true;
  });
  auto app = builder.build(context(scenario == "fails-with-a-live-page"));
  if (!app) {
    say("build failed: " + app.error().display());
    return 3;
  }
  try {
    app.value().run([scenario, until_first_page](const fw::AppHandle& handle, const fw::RunEvent& e) {
      if (e.kind == fw::RunEvent::Kind::Ready && until_first_page) {
        // A runtime that stores no grant: the page loads all the same.
        wv2fake::later([handle] {
          const bool loaded = wv2fake::pump(
              [] {
                auto v = wv2fake::views();
                return !v.empty() && !v[0].loads().empty();
              },
              20000);
          say(loaded ? "loaded " + wv2fake::views()[0].loads().front().uri : std::string("no page loaded"));
          handle.exit(loaded ? 0 : 4);
        });
        return;
      }
      if (e.kind != fw::RunEvent::Kind::Ready || scenario != "throwing-handler") return;
      // As the runtime calls a completion handler: the exception must not unwind into its frames.
      auto h = fw::win::Handler<ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>::make(
          IID_ICoreWebView2ExecuteScriptCompletedHandler,
          [](HRESULT, LPCWSTR) -> HRESULT { throw std::runtime_error("thrown in a completion handler"); });
      say("invoke returned " + std::to_string(long(h->Invoke(S_OK, L"null"))));
    });
  } catch (const std::exception& e) {
    say(std::string("ended: ") + e.what());
    if (scenario == "fails-with-a-live-page") report_after_failure(acts);
    return 101;
  }
  return 0;
}

// ---- the cases ---------------------------------------------------------------------------------------

struct Outcome {
  DWORD code = 0;
  std::string output;
};

Outcome run_child(const std::string& scenario) {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  wchar_t folder[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  const std::wstring out_path = std::wstring(folder) + L"wv2-failure-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                fw::win::wide(scenario) + L".txt";
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out = CreateFileW(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) throw std::runtime_error("no output file");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out;
  si.hStdError = out;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  std::wstring cmd = L"\"" + std::wstring(exe) + L"\" --scenario=" + fw::win::wide(scenario);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    const DWORD error = GetLastError();
    CloseHandle(out);
    throw std::runtime_error("the child did not start (error " + std::to_string(error) + ")");
  }
  CloseHandle(out);
  Outcome o;
  if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 99);
    WaitForSingleObject(pi.hProcess, 10000);
  }
  GetExitCodeProcess(pi.hProcess, &o.code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  if (FILE* in = _wfopen(out_path.c_str(), L"rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) o.output.append(buf, n);
    std::fclose(in);
  }
  std::erase(o.output, '\r');  // the child's standard output is in text mode
  DeleteFileW(out_path.c_str());
  return o;
}

struct FailureCase {
  const char* scenario;
  DWORD code;            // 3: the build failed; 101: the run ended with a failure; 0: it ended well
  const char* lines[2];  // each begins a line the child printed
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.scenario; }

class WinRuntimeFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WinRuntimeFailure, EndsWithTheReason) {
  const FailureCase& c = GetParam();
  Outcome o = run_child(c.scenario);
  EXPECT_EQ(o.code, c.code) << o.output;
  for (const char* line : c.lines)
    if (line)
      EXPECT_NE(("\n" + o.output).find("\n" + std::string(line)), std::string::npos) << "wanted: " << line << "\n"
                                                                                     << o.output;
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, WinRuntimeFailure,
    ::testing::Values(
        FailureCase{"no-environment",
                    3,
                    {"build failed: the WebView2 runtime did not start: the web-view environment was not made "
                     "within 1500 ms",
                     nullptr}},
        FailureCase{
            "no-controller",
            101,
            {"ended: the WebView2 runtime did not start: the web view of window main was not made within 1500 ms",
             nullptr}},
        FailureCase{"browser-exits",
                    101,
                    {"ended: the WebView2 runtime's browser process ended (exit code 0x0000005e)", nullptr}},
        FailureCase{"page-keeps-crashing",
                    101,
                    {"error: the page of window main ended with its render process (exit code 0x0000005e); loading "
                     "http://app.localhost/index.html again (3 of 3)",
                     "ended: the page of window main ended with its render process (exit code 0x0000005e), after it "
                     "was loaded again 3 times"}},
        FailureCase{"fails-with-a-live-page",
                    101,
                    {"ended: failed on purpose",
                     "web views closed: yes\nwindows hidden: yes\npage calls after the failure: none"}},
        FailureCase{"throwing-handler", 101, {"invoke returned 0", "ended: thrown in a completion handler"}},
        FailureCase{
            "permission-kinds-unknown",
            0,
            {"warning: the WebView2 runtime did not store the permission local-network for http://app.localhost "
             "(a kind it does not know?): 0x80070057",
             "loaded http://app.localhost/index.html"}},
        FailureCase{"no-permission-store",
                    0,
                    {"warning: window main: this WebView2 runtime stores no permissions; the pages' requests to the "
                     "local network are answered as they come",
                     "loaded http://app.localhost/index.html"}}),
    [](const auto& info) {
      std::string name = info.param.scenario;
      for (char& ch : name)
        if (ch == '-') ch = '_';
      return name;
    });

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--scenario=", 0) == 0) return child(a.substr(11));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
