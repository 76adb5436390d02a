// Discovery results and command replies that carry text which is not valid UTF-8 (a peer's host name,
// an error text): they reach the pages with U+FFFD in place of the bad bytes, and the forwarder goes on
// with the next trigger whatever one trigger or listener does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "commands/commands.hpp"
#include "commands/discovery.hpp"
#include "core/app_core.hpp"
#include "log/plugin.hpp"

using namespace app_lib;

namespace {

const std::string replacement = "\xef\xbf\xbd";

class ForwarderText : public testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("pelmark-invalid-text-" + std::to_string(std::random_device{}()));
    std::filesystem::remove_all(dir);
    pelmark::log::Settings s;
    s.to_stdout = false;
    s.log_dir = dir;
    s.file_name = "forwarder";
    pelmark::log::install(s);
  }
  void TearDown() override {
    pelmark::log::install(pelmark::log::Settings{pelmark::log::Level::Off});
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string log_text() const {
    std::ifstream in(dir / "forwarder.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Runs the forwarder over `triggers` until the channel closes; answers every payload the native
  // listener received, each serialised strictly (a payload that is not valid UTF-8 would throw here).
  std::vector<std::string> forward(const std::vector<ServerDNS>& triggers, bool first_listener_call_throws) {
    auto core = std::make_shared<fw::AppCore>();
    fw::AppHandle app = core->handle();
    std::mutex m;
    std::vector<std::string> payloads;
    bool thrown = false;
    app.listen("dns::query", [&](const fw::json& payload) {
      std::lock_guard l(m);
      payloads.push_back(payload.dump());
      if (first_listener_call_throws && !thrown) {
        thrown = true;
        throw std::runtime_error("listener gave up");
      }
    });
    auto [sender, receiver] = fw::unbounded_channel<DnsTrigger>();
    for (const auto& server : triggers) EXPECT_TRUE(sender.send(DnsTrigger{server}).ok());
    { auto last = std::move(sender); }
    std::thread forwarder([r = std::make_shared<fw::Receiver<DnsTrigger>>(std::move(receiver)), app]() mutable {
      dns_event_forwarder(std::move(*r), app);
    });
    forwarder.join();
    return payloads;
  }

  std::filesystem::path dir;
};

}  // namespace

TEST_F(ForwarderText, AHostNameThatIsNotUtf8IsSentWithReplacementsAndTheNextTriggerFollows) {
  const auto payloads =
      forward({ServerDNS{"srv\xff\xfe.local.", "10.0.0.1", 13579}, ServerDNS{"ok.local.", "10.0.0.2", 13579}}, false);
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0], R"({"Success":{"host":"srv)" + replacement + replacement +
                             R"(.local.","ip_addr":"10.0.0.1","port":13579}})");
  EXPECT_EQ(payloads[1], R"({"Success":{"host":"ok.local.","ip_addr":"10.0.0.2","port":13579}})");
  const std::string log = log_text();
  // The log line keeps the peer's bytes as they came.
  EXPECT_NE(log.find("[app_lib][INFO] Found dns ServerDNS { host: \"srv\xff\xfe.local.\""), std::string::npos) << log;
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
}

TEST_F(ForwarderText, AFailingEmissionIsLoggedAndTheNextTriggerStillGoesOut) {
  const auto payloads = forward({ServerDNS{"a.local.", "10.0.0.1", 1}, ServerDNS{"b.local.", "10.0.0.2", 2}}, true);
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_NE(payloads[1].find("b.local."), std::string::npos);
  EXPECT_NE(log_text().find("[app_lib][ERROR] listener gave up\n"), std::string::npos) << log_text();
}

TEST(CommandReplies, TextThatIsNotUtf8IsAnsweredWithReplacements) {
  struct Answer {
    bool ok = false;
    std::string text;
  };
  auto answer = [](const CommandResult& result) {
    auto got = std::make_shared<std::vector<Answer>>();
    answer_page(fw::InvokeResolver([got](bool ok, std::string text) {
                  got->push_back({ok, std::move(text)});
                }),
                result);
    EXPECT_EQ(got->size(), 1u) << "every call is answered once";
    return got->empty() ? Answer{} : got->front();
  };
  fw::ordered_json value = fw::ordered_json::object();
  value["path"] = "C:\\Users\\\xe9l\xe8ve\\store.json";  // Latin-1 bytes, as a code-page text would hold
  value["n"] = 1;
  const Answer ok = answer(CommandResult(value));
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.text, R"({"path":"C:\\Users\\)" + replacement + "l" + replacement + R"(ve\\store.json","n":1})");

  const Answer failed = answer(CommandResult(fw::Err{AppError::Internal("Acc\xe8s refus\xe9")}));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "\"Acc" + replacement + "s refus" + replacement + "\"");
  EXPECT_EQ(fw::json::parse(failed.text), fw::json("Acc" + replacement + "s refus" + replacement));

  const Answer plain = answer(CommandResult(fw::Err{AppError::Internal("Server Sender not found in App State")}));
  EXPECT_EQ(plain.text, R"("Server Sender not found in App State")");
}
