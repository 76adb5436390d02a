// The shell's hooks as the framework calls them: the command dispatcher with the real runtime, the setup
// hook, the window-event handler and the exit handler with a real child process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "commands/dns_types.hpp"
#include "core/app_core.hpp"
#include "framework/panic.hpp"
#include "lib/app_state.hpp"
#include "lib/child_process.hpp"
#include "lib/shell.hpp"
#include "log/plugin.hpp"
#include "oslayer/system.hpp"
#include "oslayer/text.hpp"

#include "core/window_impl.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/pidfd.h>
#endif

using namespace app_lib;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A folder per test, named after the process id so concurrent test programs do not share it.
// Whatever an earlier run left there is removed before the folder is made again.
fs::path temp_dir(const std::string& what) {
  auto d = fs::temp_directory_path() / ("pelmark-" + what + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, so a
// missing log reads as one with no records.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts non-overlapping occurrences by resuming after each match: count("aaaa", "aa") is 2, not
// 3. The tests use it to require that a log line appears exactly once.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A core with the program's managed state, as `run` registers it.
std::shared_ptr<fw::AppCore> make_core() {
  auto core = std::make_shared<fw::AppCore>();
  // Both states must be registered before any handler looks them up, because looking up an
  // unregistered state panics.
  core->states.manage<AppState>();
  core->states.manage<InitState>();
  return core;
}

// ---- the command dispatcher ----------------------------------------------------------------------

struct Answer {
  bool ok = false;
  std::string json;
  // The thread the resolver ran on, so a test can tell that the command ran as a task and not on
  // the dispatching thread.
  std::thread::id thread;
};

TEST(Dispatcher, KnownNamesRunAsTasksAndAnswerWithJsonOrTheErrorText) {
  struct Case {
    const char* command;
    bool ok;
    const char* json;
  };
  // No windows and an empty sender slot: the splash hand-over has nothing to close and succeeds, the
  // search cannot start.
  const Case cases[] = {
      {"close_splashscreen", true, "null"},
      {"start_search_for_server", false, "\"Server Sender not found in App State\""},
  };
  auto core = make_core();
  for (const auto& c : cases) {
    // The promise is shared with the resolver because the answer comes from another thread,
    // possibly after this loop iteration's dispatch_command has returned.
    auto answered = std::make_shared<std::promise<Answer>>();
    fw::Invoke invoke{fw::InvokeMessage{std::nullopt, c.command, fw::json::object(), {}},
                      fw::InvokeResolver([answered](bool ok, std::string json) {
                        answered->set_value(Answer{ok, std::move(json), std::this_thread::get_id()});
                      }),
                      core->handle()};
    // True means the dispatcher took this known name. The answer itself arrives later through the
    // resolver.
    ASSERT_TRUE(dispatch_command(invoke)) << c.command;
    auto future = answered->get_future();
    // The bounded wait turns a resolver that is never called into a failure instead of a hung
    // test.
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready) << c.command << " never answered";
    const Answer a = future.get();
    EXPECT_EQ(a.ok, c.ok) << c.command;
    EXPECT_EQ(a.json, c.json) << c.command;
    EXPECT_NE(a.thread, std::this_thread::get_id()) << c.command << " ran on the calling thread";
  }
}

TEST(Dispatcher, UnknownNameIsLeftToTheFrameworkWhichRejectsIt) {
  auto core = make_core();
  // dispatch_command is installed as the framework's handler. It declines set_server, and the
  // framework then answers with its own not-found error.
  core->command_handler = dispatch_command;
  core->run_setup();  // no setup hook: calls are routed at once from here on
  std::vector<std::pair<bool, std::string>> answers;
  // answers is read right after dispatch returns, so the rejection has to be delivered
  // synchronously on this thread.
  core->dispatch(nullptr, fw::InvokeMessage{std::nullopt, "set_server", fw::json{{"url", "10.0.0.1"}}, {}},
                 fw::InvokeResolver([&](bool ok, std::string json) { answers.emplace_back(ok, json); }));
  EXPECT_EQ(answers, (std::vector<std::pair<bool, std::string>>{{false, "\"Command set_server not found\""}}));
}

// The pages ask to record the registration once the server has taken the record, and show the summary
// whatever the answer: a save that fails is rejected with the system's text and written to the log,
// where it is looked for (the page's console is not).
TEST(Dispatcher, AFailedSaveOfTheRegistrationIsRejectedAndLogged) {
  const fs::path logs = temp_dir("pushed-log");
#ifndef _WIN32
  // On Linux XDG_CONFIG_HOME points at a temporary folder, which is removed at the end, before the
  // roaming folder is asked for.
  const fs::path config = temp_dir("pushed-config");
  ::setenv("XDG_CONFIG_HOME", config.string().c_str(), 1);
#endif
  auto core = make_core();
  // The pid-based identifier gives this run a folder of its own under the roaming folder.
  core->context.config.identifier = "pelmark-pushed-test-" + std::to_string(::getpid());
  auto roaming = oslayer::real_system().roaming_app_data_dir();
  ASSERT_TRUE(roaming.ok());
  const fs::path folder = oslayer::path_from_utf8(roaming.value) / core->context.config.identifier;
  // A folder where the file goes: every save fails.
  fs::create_directories(folder / "store.json");
  pelmark::log::Settings s;
  s.to_stdout = false;
  s.log_dir = logs;
  s.file_name = "Pelmark";
  // Records go only to logs/Pelmark.log, which is read after the command has answered.
  pelmark::log::install(s);

  auto answered = std::make_shared<std::promise<Answer>>();
  fw::Invoke invoke{fw::InvokeMessage{std::nullopt, "set_pushed_to_store", fw::json::object(), {}},
                    fw::InvokeResolver([answered](bool ok, std::string json) {
                      answered->set_value(Answer{ok, std::move(json), std::this_thread::get_id()});
                    }),
                    core->handle()};
  ASSERT_TRUE(dispatch_command(invoke));
  auto future = answered->get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready) << "never answered";
  const Answer a = future.get();
  // Logging is switched off before the file is read and the folders are removed, so later records
  // do not land in this test's file.
  pelmark::log::install({pelmark::log::Level::Off, false, false});
  EXPECT_FALSE(a.ok);
  // The rejection is a JSON string. Its decoded text must appear verbatim in exactly one error
  // line of the command log.
  const std::string text = fw::json::parse(a.json).get<std::string>();
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(
      count(read_file(logs / "Pelmark.log"),
            "[app_lib::commands][ERROR] Registered with the server, but saving that on this workstation failed: " +
                text + "\n"),
      1u)
      << read_file(logs / "Pelmark.log");
  fs::remove_all(folder);
  fs::remove_all(logs);
#ifndef _WIN32
  fs::remove_all(config);
#endif
}

// ---- the setup hook -------------------------------------------------------------------------------

class SetupHook : public testing::Test {
 protected:
  void SetUp() override {
    // On Linux XDG_DATA_HOME is redirected into data_, and TearDown removes that folder.
    data_ = temp_dir("setup-test");
#ifndef _WIN32
    ::setenv("XDG_DATA_HOME", data_.string().c_str(), 1);
#endif
    core_ = make_core();
    core_->context.config.product_name = "Pelmark";
    core_->context.config.identifier = "pelmark-setup-test-" + std::to_string(::getpid());
    // run_setup calls this hook once, and the tests then inspect what it left behind: logging and
    // the sender slot.
    core_->setup_hook = setup_app;
  }
  void TearDown() override {
    // Logging is turned off first so the log file is closed before its folder goes. The parent of
    // logs is the identifier folder the setup created.
    pelmark::log::install({pelmark::log::Level::Off, false, false});
    if (!log_folder_.empty()) fs::remove_all(log_folder_.parent_path());
    fs::remove_all(data_);
  }

  fs::path data_;
  // Each test sets this once it knows where the setup put the logs. While it is empty, TearDown
  // removes no log folder.
  fs::path log_folder_;
  std::shared_ptr<fw::AppCore> core_;
};

TEST_F(SetupHook, TurnsOnLoggingAndLeavesASenderThatReachesTheForwarder) {
  auto found = std::make_shared<std::promise<fw::json>>();
  // Only the first dns::query payload is kept. A second set_value throws future_error, which the
  // listener swallows.
  core_->handle().listen("dns::query", [found](const fw::json& payload) {
    try {
      found->set_value(payload);
    } catch (const std::future_error&) {  // a second event: the first one is the one checked
    }
  });
  core_->run_setup();

  // Logging at Info, into the application's log folder under the product's name.
  pelmark::log::debug("app_lib", "a debug record");
  pelmark::log::info("app_lib", "an info record");
  auto local = oslayer::real_system().local_app_data_dir();
  ASSERT_TRUE(local.ok());
  // The log lives in <local app data>/<identifier>/logs/Pelmark.log.
  log_folder_ = fs::path(local.value) / core_->context.config.identifier / "logs";
  const std::string log = read_file(log_folder_ / "Pelmark.log");
  EXPECT_EQ(count(log, "][app_lib][INFO] an info record\n"), 1u) << log;
  EXPECT_EQ(log.find("a debug record"), std::string::npos);

  // The sending end kept in the state delivers to the forwarder, which emits the event.
  std::optional<fw::Sender<DnsTrigger>> sender = *core_->states.get<AppState>().server_sender->read();
  ASSERT_TRUE(sender.has_value());
  // A trigger sent through the stored sender must reach the forwarder, which emits it as a
  // dns::query event with the Success JSON checked below.
  sender->send(DnsTrigger{ServerDNS{"srv.local.", "10.1.2.3", 13579}});
  auto payload = found->get_future();
  ASSERT_EQ(payload.wait_for(10s), std::future_status::ready) << "no dns::query event";
  EXPECT_EQ(payload.get().dump(), R"({"Success":{"host":"srv.local.","ip_addr":"10.1.2.3","port":13579}})");
}

TEST_F(SetupHook, PoisonedSenderSlotIsLeftEmptyAndTheSetupStillSucceeds) {
  auto& slot = *core_->states.get<AppState>().server_sender;
  // The slot's lock is poisoned before the setup runs, so the setup's write to the slot fails.
  slot.poison_for_test();
  core_->run_setup();  // a failing setup would panic here
  EXPECT_FALSE(slot.read()->has_value());
  auto local = oslayer::real_system().local_app_data_dir();
  ASSERT_TRUE(local.ok());
  // The setup still created the log folder. Recording it lets TearDown remove it.
  log_folder_ = fs::path(local.value) / core_->context.config.identifier / "logs";
}

// ---- the window-event handler ---------------------------------------------------------------------

TEST(WindowEvents, CloseIsRefusedOnlyWhileBlockCloseIsSet) {
  using Kind = fw::WindowEvent::Kind;
  // One row per event: window label, event kind, block_close value, whether that flag's lock is
  // poisoned, and whether the close must be prevented.
  struct Case {
    const char* label;
    Kind kind;
    bool block_close;
    bool poisoned;
    bool refused;
  };
  // Refusal depends on block_close alone, never on the label. Events other than CloseRequested are
  // never refused even with the flag set, and a poisoned flag counts as no refusal.
  const Case cases[] = {
      {"main", Kind::CloseRequested, false, false, false},
      {"splashscreen", Kind::CloseRequested, false, false, false},
      {"main", Kind::CloseRequested, true, false, true},
      {"splashscreen", Kind::CloseRequested, true, false, true},
      {"other", Kind::CloseRequested, true, false, true},
      {"main", Kind::CloseRequested, true, true, false},  // a poisoned flag lets the close go ahead
      {"main", Kind::Resized, true, false, false},
      {"main", Kind::Focused, true, false, false},
      {"main", Kind::Destroyed, true, false, false},
  };
  for (const auto& c : cases) {
    // A fresh core for each row keeps one row's flag or poisoning from reaching the next.
    auto core = make_core();
    core->window_handlers.push_back(handle_window_event);
    auto& init = core->states.get<InitState>();
    *init.block_close.write() = c.block_close;
    if (c.poisoned) init.block_close.poison_for_test();
    auto impl = std::make_shared<fw::WindowImpl>();
    impl->label = c.label;
    impl->core = core;
    // As the framework asks: it takes the answer while the handlers run.
    auto answer = std::make_shared<fw::CloseRequest::Answer>();
    fw::WindowEvent event{c.kind, std::nullopt};
    // Only close requests carry a CloseRequest. Other kinds keep nullopt.
    if (c.kind == Kind::CloseRequested) event.close_request = fw::CloseRequest(answer);
    core->window_event(fw::Window(impl), event);
    EXPECT_EQ(answer->prevented, c.refused)
        << c.label << " kind " << static_cast<int>(c.kind) << " block " << c.block_close << " poisoned " << c.poisoned;
  }
}

TEST(WindowEvents, RefusalTheFrameworkNoLongerTakesPanics) {
  auto core = make_core();
  *core->states.get<InitState>().block_close.write() = true;
  auto impl = std::make_shared<fw::WindowImpl>();
  impl->label = "main";
  impl->core = core;
  // Nobody waits for the answer any more.
  auto answer = std::make_shared<fw::CloseRequest::Answer>();
  // With taken set to false, a refusal can no longer be delivered, and the handler then panics
  // with the unwrap message.
  answer->taken = false;
  fw::WindowEvent event{fw::WindowEvent::Kind::CloseRequested, fw::CloseRequest(answer)};
  try {
    // The handler is called directly, so its panic is caught here.
    handle_window_event(fw::Window(impl), event);
    FAIL() << "no panic";
  } catch (const fw::Panic& p) {
    EXPECT_STREQ(p.what(), "called `Result::unwrap()` on an `Err` value");
  }
}

// ---- the exit handler -----------------------------------------------------------------------------

std::string sleeper_path() {
#ifdef _WIN32
  // The returned count n bounds the wide string, so the buffer needs no terminating zero.
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  // shell_sleeper is expected next to the test executable.
  return (fs::path(std::wstring(buf, n)).parent_path() / "shell_sleeper.exe").string();
#else
  return (fs::read_symlink("/proc/self/exe").parent_path() / "shell_sleeper").string();
#endif
}

// A handle of the test's own to a child, to see how it ended after the exit handler closed its handles.
oslayer::ProcessHandle watch(std::uint32_t pid) {
#ifdef _WIN32
  // SYNCHRONIZE lets the test wait, PROCESS_QUERY_LIMITED_INFORMATION lets it read the exit code,
  // and PROCESS_TERMINATE lets it kill the child itself.
  return oslayer::ProcessHandle(reinterpret_cast<std::intptr_t>(
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, pid)));
#else
  // A pidfd keeps referring to the child after the exit handler has closed its own handle.
  return oslayer::ProcessHandle(::pidfd_open(static_cast<pid_t>(pid), 0));
#endif
}

// A handle that is no process handle at all, so that the kill fails.
oslayer::ProcessHandle not_a_process() {
#ifdef _WIN32
  // A valid handle of the wrong kind, so terminating it fails.
  return oslayer::ProcessHandle(reinterpret_cast<std::intptr_t>(CreateEventW(nullptr, TRUE, FALSE, nullptr)));
#else
  // The read end of a pipe whose write end is closed: a valid descriptor that is not a pidfd. If
  // pipe fails, an empty handle is returned instead.
  int fds[2];
  if (::pipe(fds) != 0) return {};
  ::close(fds[1]);
  return oslayer::ProcessHandle(fds[0]);
#endif
}

#ifdef _WIN32
constexpr std::uint32_t killed_exit_code = 1;
#else
// 128 plus 9, the number of SIGKILL: the code wait reports for a child ended by a kill.
constexpr std::uint32_t killed_exit_code = 128 + 9;
#endif

class ExitHandler : public testing::Test {
 protected:
  // Each test logs into its own folder as exit.log, without standard output, so log() sees only
  // this test's records.
  void SetUp() override {
    dir_ = temp_dir("exit-test");
    pelmark::log::Settings s;
    s.to_stdout = false;
    s.log_dir = dir_;
    s.file_name = "exit";
    pelmark::log::install(s);
    core_ = make_core();
  }
  void TearDown() override {
    if (watched_.valid()) (void)watched_.kill();  // no child outlives a failed test
    pelmark::log::install({pelmark::log::Level::Off, false, false});
    fs::remove_all(dir_);
  }

  std::string log() const { return read_file(dir_ / "exit.log"); }
  // The sidecar slot of AppState, taken through its lock on every access.
  auto& slot() { return *core_->states.get<AppState>().sidecar_child; }
  // Feeds the run-event handler an ExitRequested event with exit code 0.
  void exit_requested() { handle_run_event(core_->handle(), fw::RunEvent{fw::RunEvent::Kind::ExitRequested, 0}); }

  // Starts the sleeper and keeps it in the slot; gives a handle of the test's own to it.
  oslayer::ProcessHandle& keep_child() {
    // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function returning void. After
    // a failed start watched_ stays invalid, and the test fails on its later checks.
    auto started = oslayer::start_child(sleeper_path(), {});
    EXPECT_TRUE(started.ok()) << oslayer::code(started.status);
    watched_ = watch(started.value.id);
    EXPECT_TRUE(watched_.valid());
    *slot().lock() = child_record(std::move(started.value));
    return watched_;
  }

  oslayer::ProcessHandle watched_;
  fs::path dir_;
  std::shared_ptr<fw::AppCore> core_;
};

// These lines leave out the date and time prefix, so count finds them inside timestamped records.
constexpr const char* kExitLine = "[app_lib][INFO] 🚨 Exit requested!\n";
constexpr const char* kKilledLine = "[app_lib][INFO] 🛑 Sidecar killed on exit.\n";

TEST_F(ExitHandler, OtherEventsDoNothing) {
  oslayer::ProcessHandle& child = keep_child();
  // Ready, Exit and Other must not log anything, empty the slot or end the child.
  for (auto kind : {fw::RunEvent::Kind::Ready, fw::RunEvent::Kind::Exit, fw::RunEvent::Kind::Other})
    handle_run_event(core_->handle(), fw::RunEvent{kind, std::nullopt});
  EXPECT_EQ(log(), "");
  EXPECT_TRUE(slot().lock()->has_value());
  // wait(0) timing out means the child still runs.
  EXPECT_EQ(child.wait(0).status, oslayer::Status::timeout) << "the child was ended";
  // The handler left the child alone, so the test ends it itself.
  ASSERT_EQ(child.kill(), oslayer::Status::ok);
}

TEST_F(ExitHandler, EmptySlotLogsTheRequestOnly) {
  exit_requested();
  const std::string text = log();
  EXPECT_EQ(count(text, kExitLine), 1u);
  // Exactly one newline in the whole file: the request is the only record.
  EXPECT_EQ(count(text, "\n"), 1u) << text;
}

TEST_F(ExitHandler, ChildInTheSlotIsKilledAndTheSlotEmptied) {
  oslayer::ProcessHandle& child = keep_child();
  exit_requested();
  EXPECT_FALSE(slot().lock()->has_value());
  auto ended = child.wait(30000);
  ASSERT_TRUE(ended.ok()) << "the child still runs";
  EXPECT_EQ(ended.value, killed_exit_code);
  const std::string text = log();
  EXPECT_EQ(count(text, kExitLine), 1u);
  EXPECT_EQ(count(text, kKilledLine), 1u);
  // The request is logged before the kill.
  EXPECT_LT(text.find(kExitLine), text.find(kKilledLine));
}

TEST_F(ExitHandler, ChildThatHasEndedAlreadyCountsAsKilled) {
  oslayer::ProcessHandle& child = keep_child();
  // The child is killed and reaped first. The handler's kill then meets a process that has already
  // ended and still counts as a success.
  ASSERT_EQ(child.kill(), oslayer::Status::ok);
  ASSERT_TRUE(child.wait(30000).ok());
  exit_requested();
  EXPECT_FALSE(slot().lock()->has_value());
  EXPECT_EQ(count(log(), kKilledLine), 1u) << log();
}

TEST_F(ExitHandler, KillThatFailsIsLoggedAsAnError) {
  *slot().lock() = ChildRecord{std::make_shared<fw::Mutex<oslayer::ProcessHandle>>(not_a_process()), {}};
  exit_requested();
  // The slot is emptied even when the kill fails.
  EXPECT_FALSE(slot().lock()->has_value());
  const std::string text = log();
  EXPECT_EQ(count(text, kExitLine), 1u);
  EXPECT_EQ(count(text, "[app_lib][ERROR] ❌ Sidecar could not be killed on exit: os error 6\n"), 1u) << text;
  EXPECT_EQ(text.find("Sidecar killed"), std::string::npos) << text;
}

TEST_F(ExitHandler, PoisonedSlotIsLoggedAndLeftAlone) {
  oslayer::ProcessHandle& child = keep_child();
  // With the slot's lock poisoned, the handler logs the lock error and returns without touching
  // the child.
  slot().poison_for_test();
  exit_requested();
  const std::string text = log();
  EXPECT_EQ(count(text, kExitLine), 1u);
  EXPECT_EQ(count(text, "[app_lib][ERROR] ❌ ❌ ❌ Error Obtaining Lock: poisoned lock: another task failed inside\n"), 1u)
      << text;
  EXPECT_EQ(text.find("Sidecar"), std::string::npos) << text;
  EXPECT_TRUE(slot().lock()->has_value());
  EXPECT_EQ(child.wait(0).status, oslayer::Status::timeout) << "the child was ended";
  ASSERT_EQ(child.kill(), oslayer::Status::ok);
}

TEST_F(ExitHandler, PoisonedChildLockPanics) {
  oslayer::ProcessHandle& child = keep_child();
  (*slot().lock())->child->poison_for_test();
  try {
    exit_requested();
    FAIL() << "no panic";
  } catch (const fw::Panic& p) {
    // rfind at position 0 checks that the message starts with the unwrap prefix. The error text
    // after the prefix is not fixed.
    EXPECT_EQ(std::string(p.what()).rfind("called `Result::unwrap()` on an `Err` value: ", 0), 0u) << p.what();
  }
  // The panic came before any kill, so the child still runs.
  EXPECT_EQ(child.wait(0).status, oslayer::Status::timeout) << "the child was ended";
  ASSERT_EQ(child.kill(), oslayer::Status::ok);
}

}  // namespace
