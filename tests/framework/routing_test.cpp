// Routing of page calls, the access check, the event commands and emission, without a display.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/app_core.hpp"
#include "core/event_bus.hpp"
#include "core/ipc_route.hpp"
#include "core/window_impl.hpp"
#include "framework/panic.hpp"

namespace {

// One answer to a page call: the ok flag and its text, which is JSON text for resolved values.
struct Answer {
  bool ok = false;
  std::string text;
};

// A page call and what it was answered with.
struct Call {
  // The vector is shared, so the resolver's lambda keeps appending to it even when it runs after
  // the Call has been copied or its call was held for later.
  std::shared_ptr<std::vector<Answer>> answers = std::make_shared<std::vector<Answer>>();
  // Each resolve or reject appends one entry, which lets a test count how many answers arrived.
  fw::InvokeResolver resolver{[a = answers](bool ok, std::string text) { a->push_back({ok, std::move(text)}); }};
};

class Routing : public ::testing::Test {
 protected:
  // The handler records every command it is given in `handled` and answers only "echo", with its
  // payload. The plugin "demo" answers "hello" with "hi " plus the calling window's label. The
  // core is taken from the builder only after both are registered.
  void SetUp() override {
    builder.invoke_handler([this](fw::Invoke& inv) {
      handled.push_back(inv.message.command);
      if (inv.message.command != "echo") return false;
      inv.resolver.resolve(inv.message.payload);
      return true;
    });
    fw::PluginSpec demo;
    demo.name = "demo";
    demo.on_command = [](const std::string& cmd, fw::Invoke& inv) {
      if (cmd != "hello") return false;
      inv.resolver.resolve("hi " + inv.message.webview->label());
      return true;
    };
    builder.plugin(demo);
    core = builder.core();
    main_w = window("main");
    splash_w = window("splashscreen");
  }

  // These windows have a label and the core but no native part; they are not added to the core's
  // list unless a test calls add_window.
  std::shared_ptr<fw::WindowImpl> window(const std::string& label) {
    auto w = std::make_shared<fw::WindowImpl>();
    w->label = label;
    w->core = core;
    return w;
  }

  // Dispatches from `from` and expects exactly one answer before it returns. When there is none,
  // it gives an empty Answer so the test can go on and report the rest.
  Answer call(const std::shared_ptr<fw::WindowImpl>& from, const std::string& name,
              fw::json payload = fw::json::object()) {
    Call c;
    fw::InvokeMessage m{fw::Window(from), name, std::move(payload), {}};
    core->dispatch(from, std::move(m), c.resolver);
    EXPECT_EQ(c.answers->size(), 1u) << name;
    return c.answers->empty() ? Answer{} : c.answers->front();
  }

  fw::Builder builder;
  std::shared_ptr<fw::AppCore> core;
  std::shared_ptr<fw::WindowImpl> main_w, splash_w;
  std::vector<std::string> handled;
};

// With no grants in the context, application commands pass from either window and reach the
// handler, and an unknown one answers "not found". The event commands listen and unlisten pass
// from "main" only, while emit and plugin commands are refused for both windows. Rows with no text
// expect an "invalid args" message: a bad event name, a missing handler, or a negative handler.
// Unlisten of an unknown id 999 is still answered with null.
TEST_F(Routing, NamesAndGrantWithoutAnAccessGrantOfTheApplication) {
  core->run_setup();
  struct Case {
    bool from_main;
    const char* name;
    fw::json payload;
    bool ok;
    const char* text;
  };
  const Case cases[] = {
      {true, "echo", {{"a", 1}}, true, R"({"a":1})"},
      {false, "echo", {{"a", 1}}, true, R"({"a":1})"},  // application commands pass no grant
      {true, "set_server", {{"url", "x"}}, false, R"("Command set_server not found")"},
      {true, "", fw::json::object(), false, R"("Command  not found")"},
      {false,
       "plugin:event|listen",
       {{"event", "e"}, {"handler", 1}},
       false,
       R"("Command plugin:event|listen not allowed by ACL")"},
      {false,
       "plugin:event|unlisten",
       {{"event", "e"}, {"eventId", 1}},
       false,
       R"("Command plugin:event|unlisten not allowed by ACL")"},
      {true, "plugin:event|emit", {{"event", "e"}}, false, R"("Command plugin:event|emit not allowed by ACL")"},
      {true, "plugin:demo|hello", fw::json::object(), false, R"("Command plugin:demo|hello not allowed by ACL")"},
      {true, "plugin:store|get", fw::json::object(), false, R"("Command plugin:store|get not allowed by ACL")"},
      {true, "plugin:event", fw::json::object(), false, R"("Command plugin:event not allowed by ACL")"},
      {true, "plugin:event|listen", {{"event", "bad name!"}, {"handler", 1}}, false, nullptr},
      {true, "plugin:event|listen", {{"event", "e"}}, false, nullptr},
      {true, "plugin:event|listen", {{"event", "e"}, {"handler", -1}}, false, nullptr},
      {true, "plugin:event|unlisten", {{"event", "e"}, {"eventId", 999}}, true, "null"},
  };
  for (const auto& c : cases) {
    Answer a = call(c.from_main ? main_w : splash_w, c.name, c.payload);
    EXPECT_EQ(a.ok, c.ok) << c.name << " " << c.payload.dump();
    if (c.text)
      EXPECT_EQ(a.text, c.text) << c.name;
    else
      EXPECT_NE(a.text.find("invalid args for command plugin:event|"), std::string::npos) << a.text;
  }
  // The framework's own commands never reach the command handler.
  EXPECT_EQ(handled, (std::vector<std::string>{"echo", "echo", "set_server", ""}));
}

// Keys granted to "splashscreen" only: a granted key that no plugin handles answers "not found"
// rather than "not allowed", and "main" is refused even "hello".
TEST_F(Routing, TheAccessGrantOfTheContextDecides) {
  fw::acl::GrantEntry splash_only;
  // The parse result is dereferenced without a check; the test relies on "splashscreen" being a
  // valid pattern.
  splash_only.windows = {*fw::acl::LabelPattern::parse("splashscreen")};
  for (const char* key : {"plugin:demo|hello", "plugin:demo|nothing", "plugin:absent|x"})
    core->context.acl.allowed_commands[key] = {splash_only};
  core->run_setup();
  EXPECT_EQ(call(splash_w, "plugin:demo|hello").text, R"("hi splashscreen")");
  EXPECT_EQ(call(splash_w, "plugin:demo|nothing").text, R"("Command plugin:demo|nothing not found")");
  EXPECT_EQ(call(splash_w, "plugin:absent|x").text, R"("Command plugin:absent|x not found")");
  EXPECT_EQ(call(main_w, "plugin:demo|hello").text, R"("Command plugin:demo|hello not allowed by ACL")");
  // With a grant of its own, the default grant of the event commands is gone.
  EXPECT_EQ(call(main_w, "plugin:event|listen", {{"event", "e"}, {"handler", 1}}).text,
            R"("Command plugin:event|listen not allowed by ACL")");
}

// Calls sent before run_setup get no answer and do not reach the handler, so the hook sees
// `handled` empty. After the hook, they are handled and answered in the order they came; their
// payloads 1 and 2 come back as the JSON text "1" and "2".
TEST_F(Routing, CallsBeforeTheSetupHookAreHeldAndSentInOrder) {
  std::vector<std::string> seen_at_setup;
  builder.setup([&](const fw::AppHandle&) -> fw::Result<void, fw::Error> {
    seen_at_setup = handled;
    return {};
  });
  Call a, b;
  core->dispatch(main_w, fw::InvokeMessage{fw::Window(main_w), "echo", 1, {}}, a.resolver);
  core->dispatch(main_w, fw::InvokeMessage{fw::Window(main_w), "echo", 2, {}}, b.resolver);
  EXPECT_TRUE(a.answers->empty());
  EXPECT_TRUE(b.answers->empty());
  core->run_setup();
  EXPECT_TRUE(seen_at_setup.empty());
  ASSERT_EQ(a.answers->size(), 1u);
  ASSERT_EQ(b.answers->size(), 1u);
  EXPECT_EQ(a.answers->front().text, "1");
  EXPECT_EQ(b.answers->front().text, "2");
  EXPECT_EQ(handled, (std::vector<std::string>{"echo", "echo"}));
}

// run_setup throws the hook's error as a Panic whose text is "Failed to setup app: " followed by
// the error text.
TEST_F(Routing, AFailingSetupHookPanicsWithItsText) {
  builder.setup(
      [](const fw::AppHandle&) -> fw::Result<void, fw::Error> { return fw::Err{fw::Error{"no log folder"}}; });
  try {
    core->run_setup();
    FAIL() << "no panic";
  } catch (const fw::Panic& p) {
    EXPECT_STREQ(p.what(), "Failed to setup app: no log folder");
  }
}

TEST_F(Routing, ListenEmitUnlisten) {
  core->run_setup();
  core->add_window(main_w);
  // The listen answer is the new subscription id as JSON number text, which stoull reads back. The
  // two ids differ and are listed in the order they were made.
  Answer first =
      call(main_w, "plugin:event|listen", {{"event", "dns::query"}, {"target", {{"kind", "Any"}}}, {"handler", 7}});
  Answer second =
      call(main_w, "plugin:event|listen",
           {{"event", "dns::query"}, {"target", {{"kind", "AnyLabel"}, {"label", "main"}}}, {"handler", 8}});
  ASSERT_TRUE(first.ok);
  ASSERT_TRUE(second.ok);
  const auto id1 = std::stoull(first.text), id2 = std::stoull(second.text);
  EXPECT_NE(id1, id2);
  EXPECT_EQ(core->bus.subscriptions("main", "dns::query"), (std::vector<std::uint64_t>{id1, id2}));

  std::vector<fw::json> native;
  fw::AppHandle app = core->handle();
  auto nid = app.listen("dns::query", [&](const fw::json& p) { native.push_back(p); });
  // Only the first emit reaches the native listener. A name with a space is refused, a payload
  // that is not valid UTF-8 is refused, and "again" comes after unlisten.
  EXPECT_TRUE(app.emit("dns::query", "Failed").ok());
  EXPECT_FALSE(app.emit("dns query", "Failed").ok());
  EXPECT_FALSE(app.emit("dns::query", std::string("\xff\xfe bad utf-8")).ok());
  app.unlisten(nid);
  EXPECT_TRUE(app.emit("dns::query", "again").ok());
  EXPECT_EQ(native, (std::vector<fw::json>{"Failed"}));

  // Unlisten from the page removes only id1 and answers null.
  EXPECT_EQ(call(main_w, "plugin:event|unlisten", {{"event", "dns::query"}, {"eventId", id1}}).text, "null");
  EXPECT_EQ(core->bus.subscriptions("main", "dns::query"), (std::vector<std::uint64_t>{id2}));
}

// The pages' reports that they were drawn: a report ends every wait of its window, in the order they
// came, and none of another window; a wait that runs out ends with the waits of its window before it;
// the waits of a window that goes away end with it.
TEST_F(Routing, DrawnReportsEndTheWaitsOfTheirWindow) {
  // Three waits use 600000 ms (ten minutes), so they end only by a report or by removal of their
  // window. A report from "main" ends a and b, in order, but not the splash wait. Then d's 50 ms
  // timer runs out and also ends c, which was queued before it. e stays waiting until the next
  // report, and removing the splash window ends its wait as not drawn, making six endings in all.
  core->run_setup();
  core->add_window(main_w);
  core->add_window(splash_w);
  std::vector<std::string> ended;
  auto wait = [&](const std::shared_ptr<fw::WindowImpl>& w, int ms, std::string name) {
    core->when_drawn(w.get(), std::chrono::milliseconds(ms),
                     [&ended, name](bool drawn) { ended.push_back(name + (drawn ? " drawn" : " not drawn")); });
  };
  auto pump_until = [&](std::size_t n) {
    // The loop is bounded at 20 s, so a timer that never fires fails the test instead of hanging
    // it; each iteration runs the default GLib context, where the timeout is dispatched.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ended.size() < n && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
  };
  const int kLong = 600000;

  wait(main_w, kLong, "a");
  wait(main_w, kLong, "b");
  wait(splash_w, kLong, "splash");
  // The drawn report is answered ok from "main" even though the context has no grants.
  auto report = call(main_w, std::string(fw::ipc::kPageDrawn));  // passes without any access grant
  EXPECT_TRUE(report.ok) << report.text;
  EXPECT_EQ(ended, (std::vector<std::string>{"a drawn", "b drawn"}));

  wait(main_w, kLong, "c");
  wait(main_w, 50, "d");
  wait(main_w, kLong, "e");
  pump_until(4);
  EXPECT_EQ(ended, (std::vector<std::string>{"a drawn", "b drawn", "c not drawn", "d not drawn"}));

  core->remove_window(splash_w.get());
  EXPECT_EQ(ended.back(), "splash not drawn");
  call(main_w, std::string(fw::ipc::kPageDrawn));
  EXPECT_EQ(ended.back(), "e drawn");
  EXPECT_EQ(ended.size(), 6u);
}

// Unlisten needs the same window and the same event as the listen did, and forget drops every
// subscription of one window only; after it, c is gone too, so unlisten refuses it.
TEST(EventBus, SubscriptionsBelongToTheirWindow) {
  fw::EventBus bus;
  auto a = bus.listen("main", "e", {{"kind", "Any"}}, 1);
  auto b = bus.listen("other", "e", {{"kind", "Any"}}, 1);
  auto c = bus.listen("main", "f", {{"kind", "Any"}}, 2);
  EXPECT_FALSE(bus.unlisten("other", "e", a));  // not its subscription
  EXPECT_FALSE(bus.unlisten("main", "f", a));   // not that event
  EXPECT_EQ(bus.subscriptions("main", "e"), (std::vector<std::uint64_t>{a}));
  bus.forget("main");
  EXPECT_TRUE(bus.subscriptions("main", "e").empty());
  EXPECT_TRUE(bus.subscriptions("main", "f").empty());
  EXPECT_EQ(bus.subscriptions("other", "e"), (std::vector<std::uint64_t>{b}));
  EXPECT_FALSE(bus.unlisten("main", "f", c));
}

// A name counts as a framework command only with the lower-case "plugin:" prefix. It is split at
// the first "|", so "a|b|c" gives plugin "a" and command "b|c". Without a "|" the command is
// empty, and an empty plugin part is accepted.
TEST(PluginCommandName, Parsing) {
  struct Case {
    const char* name;
    bool framework;
    const char* plugin;
    const char* command;
  };
  const Case cases[] = {
      {"plugin:event|listen", true, "event", "listen"},
      {"plugin:window|set_title", true, "window", "set_title"},
      {"plugin:store", true, "store", ""},
      {"plugin:|x", true, "", "x"},
      {"plugin:a|b|c", true, "a", "b|c"},
      {"Plugin:event|listen", false, "", ""},
      {"get_system_info", false, "", ""},
      {"plugin", false, "", ""},
  };
  for (const auto& c : cases) {
    auto p = fw::ipc::parse_plugin_command(c.name);
    EXPECT_EQ(p.has_value(), c.framework) << c.name;
    if (p) {
      EXPECT_EQ(p->plugin, c.plugin) << c.name;
      EXPECT_EQ(p->command, c.command) << c.name;
    }
  }
}

// Only the scheme app with the exact host "localhost" and no port counts; a longer host or another
// scheme does not.
TEST(PluginCommandName, AppOrigin) {
  EXPECT_TRUE(fw::ipc::is_app_origin("app://localhost/"));
  EXPECT_TRUE(fw::ipc::is_app_origin("app://localhost/index.html?x"));
  EXPECT_FALSE(fw::ipc::is_app_origin("app://localhost.evil.example/"));
  EXPECT_FALSE(fw::ipc::is_app_origin("app://localhost:8080/"));
  EXPECT_FALSE(fw::ipc::is_app_origin("http://127.0.0.1/"));
  EXPECT_FALSE(fw::ipc::is_app_origin("about:blank"));
}

TEST(Builder, ALaterPluginOfTheSameNameReplacesTheEarlierInItsPlace) {
  fw::Builder b;
  // The second "os" replaces the first in place, at index 0, so "store" stays second and only the
  // "os2" init script remains.
  b.plugin({"os", {"os1"}, {}, {}}).plugin({"store", {}, {}, {}}).plugin({"os", {"os2"}, {}, {}});
  ASSERT_EQ(b.plugins().size(), 2u);
  EXPECT_EQ(b.plugins()[0].name, "os");
  EXPECT_EQ(b.plugins()[0].init_scripts, std::vector<std::string>{"os2"});
  EXPECT_EQ(b.plugins()[1].name, "store");
}

TEST(CloseRequest, TheAnswerIsTakenOnlyWhileTheFrameworkWaits) {
  // The original request and its copy share one Answer; prevent_close succeeds only while the
  // answer is still marked as taken.
  auto answer = std::make_shared<fw::CloseRequest::Answer>();
  std::optional<fw::CloseRequest> kept;
  {
    fw::CloseRequest req(answer);
    EXPECT_TRUE(req.prevent_close().ok());
    kept = req;
  }
  EXPECT_TRUE(answer->prevented);
  // Clearing `taken` stands for the framework having moved on, after which even a kept copy is
  // refused.
  answer->taken = false;  // the framework has moved on
  EXPECT_FALSE(kept->prevent_close().ok());
}

// A window whose native part only records what the core asks of it; its page is at `uri`.
class RecordingWindow : public fw::WindowImpl {
 public:
  bool open = true;
  std::string uri;
  std::vector<std::string> loads;

  bool is_open() const override { return open; }
  void destroy_native() override {
    open = false;
    destroyed();  // as the toolkit reports it
  }
  bool has_page() const override { return open; }
  std::string page_uri() const override { return uri; }
  void load_native(const std::string& address) override { loads.push_back(address); }
};

// The window is always labelled "main" and is added to the core, so window_list and the close path
// see it.
std::shared_ptr<RecordingWindow> recording_window(const std::shared_ptr<fw::AppCore>& core, std::string url) {
  auto w = std::make_shared<RecordingWindow>();
  w->label = "main";
  w->config.url = std::move(url);
  w->core = core;
  core->add_window(w);
  return w;
}

// Close requested, prevented or not, destroyed, removed: the order every backend goes through. A
// handler that keeps the request can no longer prevent the close once it has been decided.
TEST(WindowClose, ARequestThatIsNotPreventedDestroysAndRemovesTheWindow) {
  // Both branches check that a request kept past the handler can no longer prevent the close. When
  // prevented, only the close-requested event is seen and the window stays open and listed.
  // Otherwise it is destroyed and removed, and a second request_close fails.
  for (const bool prevent : {true, false}) {
    fw::Builder builder;
    auto core = builder.core();
    std::vector<std::string> seen;
    std::optional<fw::CloseRequest> kept;
    core->window_handlers.push_back([&](const fw::Window& window, const fw::WindowEvent& event) {
      seen.push_back(window.label() + (event.kind == fw::WindowEvent::Kind::CloseRequested ? " close requested"
                                       : event.kind == fw::WindowEvent::Kind::Destroyed    ? " destroyed"
                                                                                           : " other"));
      if (!event.close_request) return;
      kept = event.close_request;
      if (prevent) EXPECT_TRUE(event.close_request->prevent_close().ok());
    });
    auto w = recording_window(core, "index.html");
    EXPECT_TRUE(w->request_close().ok()) << prevent;
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->prevent_close().ok()) << "a request answered already took a late answer";
    if (prevent) {
      EXPECT_EQ(seen, std::vector<std::string>{"main close requested"});
      EXPECT_TRUE(w->open);
      EXPECT_EQ(core->window_list().size(), 1u);
    } else {
      EXPECT_EQ(seen, (std::vector<std::string>{"main close requested", "main destroyed"}));
      EXPECT_FALSE(w->open);
      EXPECT_TRUE(core->window_list().empty());
      EXPECT_FALSE(w->request_close().ok()) << "a destroyed window was asked to close again";
    }
  }
}

// A failed page is loaded again where it was (an application page) or at the window's first page,
// kPageReloadLimit times; the next failure ends the program with a panic that says so.
TEST(PageFailed, LoadsThePageAgainUpToTheLimitThenEndsTheProgram) {
  fw::Builder builder;
  auto core = builder.core();
  auto w = recording_window(core, "index.html");
  w->uri = "app://localhost/summary?x=1";
  w->page_failed("ended with its web process (it crashed)");
  w->uri = "http://127.0.0.1:13579/elsewhere";
  w->page_failed("stopped answering");
  w->uri = "";
  w->page_failed("stopped answering");
  EXPECT_EQ(w->loads, (std::vector<std::string>{"app://localhost/summary?x=1", "app://localhost/index.html",
                                                "app://localhost/index.html"}));
  EXPECT_FALSE(core->failure());
  w->page_failed("ended with its web process (it crashed)");
  EXPECT_EQ(w->loads.size(), 3u);
  ASSERT_TRUE(core->failure());
  try {
    std::rethrow_exception(core->failure());
  } catch (const fw::Panic& p) {
    EXPECT_STREQ(p.what(),
                 "the page of window main ended with its web process (it crashed), after it was loaded "
                 "again 3 times");
  }
}

// Only the application's own pages are shown, never a step through the history or a window of its own.
TEST(NavigationRule, OnlyTheApplicationsPagesAndNoHistorySteps) {
  // Only Load navigations to the app origin are allowed, whether the third field is true or false.
  // Other hosts and empty addresses are refused, and so are history steps and new windows, even
  // for app pages.
  fw::Builder builder;
  auto core = builder.core();
  auto w = recording_window(core, "index.html");
  using Kind = fw::Navigation::Kind;
  const struct {
    fw::Navigation navigation;
    bool allowed;
  } cases[] = {
      {{"app://localhost/summary", Kind::Load, false}, true},
      {{"app://localhost", Kind::Load, true}, true},
      {{"app://localhost.evil.example/", Kind::Load, false}, false},
      {{"http://10.0.0.1:13579/", Kind::Load, true}, false},
      {{"", Kind::Load, false}, false},
      {{"app://localhost/index.html", Kind::BackOrForward, false}, false},
      {{"app://localhost/index.html", Kind::NewWindow, false}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(w->allow_navigation(c.navigation), c.allowed)
        << c.navigation.uri << " kind " << static_cast<int>(c.navigation.kind);
}

// A page call is taken only from the application's own pages and only as a call object; the answer
// reaches the page once, however often the handler answers.
TEST(PageCall, RefusedFromOtherPagesAndAnsweredOnce) {
  // The handler answers twice, but each accepted row expects only one answer. A call from another
  // origin or an empty address is refused through the second callback, and so is a message without
  // "cmd".
  fw::Builder builder;
  builder.invoke_handler([](fw::Invoke& inv) {
    inv.resolver.resolve(inv.message.payload);
    inv.resolver.resolve("again");
    return true;
  });
  auto core = builder.core();
  core->run_setup();
  auto w = recording_window(core, "index.html");
  const struct {
    const char* uri;
    const char* message;
    std::vector<std::string> answers;
  } cases[] = {
      {"app://localhost/index.html", R"({"cmd":"echo","payload":{"a":1}})", {R"(1{"a":1})"}},
      {"app://localhost.evil.example/",
       R"({"cmd":"echo"})",
       {"refused: page calls are only taken from the application's own pages"}},
      {"", R"({"cmd":"echo"})", {"refused: page calls are only taken from the application's own pages"}},
      {"app://localhost/", R"({"payload":{}})", {"refused: malformed page call"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> answers;
    w->page_call(
        c.uri, fw::json::parse(c.message),
        [&](bool ok, std::string text) { answers.push_back((ok ? "1" : "0") + text); },
        [&](std::string_view why) { answers.push_back("refused: " + std::string(why)); });
    EXPECT_EQ(answers, c.answers) << c.uri << " " << c.message;
  }
}

}  // namespace
