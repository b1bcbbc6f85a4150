// korvane-device, the program, linked to a stand-in for the relay that plays what a relay does while
// it goes away: asks for a new link, closes the old one, answers the handshake as a proxy does.
#include "tools/korvane_device/stand_in_relay.hpp"

#include "support/build_paths.hpp"
#include "support/relay_process.hpp"
#include "support/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;

// An MCP server on standard input and output that answers each request with an empty result, in
// the order they came, and takes a second over a request that mentions "slow".
constexpr std::string_view answering_server_script = R"(
while IFS= read -r line; do
  case "$line" in *slow*) sleep 1 ;; esac
  id=$(printf '%s\n' "$line" | sed -n 's/.*"id":\("[^"]*"\).*/\1/p')
  [ -z "$id" ] || printf '{"jsonrpc":"2.0","id":%s,"result":{}}\n' "$id"
done
)";

constexpr std::string_view relink_control = R"({"korvane_relay_control":"relink"})";

std::string tool_call(std::string_view id, std::string_view tool = "echo") {
  return R"({"jsonrpc":"2.0","id":")" + std::string(id) + R"(","method":"tools/call","params":{"name":")" +
         std::string(tool) + R"(","arguments":{}}})";
}

// korvane-device of this build serving the answering server, its output read by the test.
class BridgeProcess {
 public:
  BridgeProcess(const std::string& relay, const std::string& identity_file) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> environment;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    pid_ = start_process({testing::device_bridge_binary(), "--relay", relay, "--identity", identity_file, "--no-pair", "--",
                          "/bin/sh", "-c", std::string(answering_server_script)},
                         environment, pipe_ends[1]);
    ::close(pipe_ends[1]);
    output_ = pipe_ends[0];
    if (pid_ == 0) throw std::runtime_error("cannot start korvane-device");
  }
  ~BridgeProcess() {
    stop();
    ::close(output_);
  }
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  // Whether a whole line of its output holds `text`, within 10 s.
  bool said(std::string_view text) { return read_line_with(output_, seen_, text); }
  // Ends it as a service manager would; its exit status.
  int stop() {
    if (pid_ == 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& output() const { return seen_; }

 private:
  pid_t pid_ = 0;
  int output_ = -1;
  std::string seen_;
};

// A device bridge started on a stand-in relay.
class DeviceBridgeLink : public ::testing::Test {
 protected:
  ScratchDirectory directory;
  StandInRelay relay;
  BridgeProcess bridge{relay.address(), directory.file("identity.json")};
};

TEST_F(DeviceBridgeLink, ARelinkKeepsTheOldLinkForItsAnswersAndTheInstanceForTheProcess) {
  const auto first = relay.next_attempt();
  ASSERT_TRUE(first);
  const std::string instance = first->header("X-Korvane-Device-Instance");
  EXPECT_TRUE(std::regex_match(instance, std::regex("[0-9a-f]{32}"))) << instance;
  first->accept();
  // The second request comes while the new link is being made, and changes nothing.
  first->send(relink_control);
  first->send(relink_control);

  const auto second = relay.next_attempt();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->header("X-Korvane-Device-Instance"), instance);
  second->accept();
  // Each answer goes back on the link its request came over.
  first->send(tool_call("kvr-first"));
  second->send(tool_call("kvr-second"));
  EXPECT_EQ(first->receive_id(), R"("kvr-first")");
  EXPECT_EQ(second->receive_id(), R"("kvr-second")");

  // Two links are open: a relink waits until the older one closes.
  second->send(relink_control);
  EXPECT_FALSE(relay.next_attempt(1500ms)) << "a third link";
  first->send(tool_call("kvr-owed", "slow"));
  first->close(1001);
  const auto third = relay.next_attempt();
  ASSERT_TRUE(third);
  third->accept();
  // The server answers in order: had the answer owed on the closed link gone to another one, it
  // would come there first.
  second->send(tool_call("kvr-after"));
  third->send(tool_call("kvr-newest"));
  EXPECT_EQ(second->receive_id(), R"("kvr-after")");
  EXPECT_EQ(third->receive_id(), R"("kvr-newest")");

  // An older link's end makes no new link while a newer one is up, whatever its close code.
  second->close(1001);
  EXPECT_FALSE(relay.next_attempt(1500ms)) << "a link made when an older one closed";
  third->close(1012);
  const auto fourth = relay.next_attempt();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->header("X-Korvane-Device-Instance"), instance);
  EXPECT_TRUE(bridge.said("korvane-device: the relay is going away; relinking now")) << bridge.output();
  EXPECT_TRUE(bridge.said("korvane-device: the relay is going away; reconnecting now")) << bridge.output();
  EXPECT_EQ(bridge.stop(), 0) << bridge.output();

  BridgeProcess restarted(relay.address(), directory.file("identity.json"));
  const auto after_restart = relay.next_attempt();
  ASSERT_TRUE(after_restart);
  EXPECT_EQ(after_restart->header("X-Korvane-Device-Id"), first->header("X-Korvane-Device-Id"));
  EXPECT_NE(after_restart->header("X-Korvane-Device-Instance"), instance);
}

TEST_F(DeviceBridgeLink, AProxysRefusalIsTriedAgainSoonAsItsRetryAfterSays) {
  const auto first = relay.next_attempt();
  ASSERT_TRUE(first);
  first->refuse(503, "1");
  EXPECT_TRUE(bridge.said("korvane-device: the relay answered 503; trying again in 1.0 s")) << bridge.output();
  const auto second = relay.next_attempt();
  ASSERT_TRUE(second);
  second->refuse(502);
  EXPECT_TRUE(bridge.said("korvane-device: the relay answered 502; trying again in 0.")) << bridge.output();
  const auto third = relay.next_attempt();
  ASSERT_TRUE(third);
  third->accept();
  third->send(tool_call("kvr-linked"));
  EXPECT_EQ(third->receive_id(), R"("kvr-linked")");
  EXPECT_EQ(bridge.stop(), 0) << bridge.output();
}

}  // namespace
}  // namespace korvane::testing
