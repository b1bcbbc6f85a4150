/*
 * Starts the relay under a launcher that opens the public socket and passes it on, then checks
 * both sides of that handover. The first test keeps sending requests through three restarts and
 * expects each to be answered, since the socket outlives the relay process. The second hands over
 * something other than one listening socket and expects the relay to exit with an error before it
 * listens.
 */
#include "support/build_paths.hpp"
#include "support/http_client.hpp"
#include "support/relay_process.hpp"
#include "support/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::RelayProcess;
namespace bhttp = boost::beast::http;

// Sets no bind address, because the public listener is the socket received from the launcher.
std::vector<std::string> launched_relay_environment(const std::string& database) {
  return {"KORVANE_RELAY_BASE_URL=http://127.0.0.1", "KORVANE_RELAY_STORE=sqlite:" + database};
}

// The relay takes the socket the launcher listens on, and its restarts refuse no connection: they
// wait in the socket's queue for the next process.
TEST(SocketActivation, ARestartedRelayRefusesNoConnection) {
  testing::ScratchDirectory scratch;
  RelayProcess launched(launched_relay_environment(scratch.file("relay.db")),
                        {testing::socket_launcher_binary(), "127.0.0.1:0", "--"});
  const unsigned short port = launched.port();
  ASSERT_NE(port, 0) << launched.output();
  EXPECT_NE(launched.output().find("socket_launcher listening on 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << launched.output();

  int answered = 0;
  for (int restart = 0; restart < 3; ++restart) {
    // The signal goes to the launcher, which starts the next relay; `port` stays valid across
    // restarts because the socket does not change.
    launched.signal(SIGHUP);
    // Requests on fresh connections while the relay drains, exits and starts again.
    for (auto until = std::chrono::steady_clock::now() + 600ms; std::chrono::steady_clock::now() < until;) {
      const auto reply = testing::fetch(port, bhttp::verb::get, "/.well-known/oauth-authorization-server");
      ASSERT_EQ(reply.result(), bhttp::status::ok) << launched.output();
      ++answered;
    }
  }
  launched.signal(SIGTERM);
  EXPECT_EQ(launched.exit_status(), 0) << launched.output();
  const std::string output = launched.output();
  std::size_t started = 0;
  for (auto at = output.find("socket_launcher started "); at != std::string::npos;
       at = output.find("socket_launcher started ", at + 1)) {
    ++started;
  }
  // One first start and three restarts. A lower count would mean that some requests were answered
  // without a restart having taken place.
  EXPECT_EQ(started, 4u) << output;
  EXPECT_GT(answered, 0);
}

TEST(SocketActivation, WhatIsNotOneListeningSocketRefusesTheStart) {
  testing::ScratchDirectory scratch;
  // An open regular file is a valid descriptor but not a socket. It arrives as number 3, the first
  // one in the LISTEN_FDS convention, which the expected error names.
  const std::string not_a_socket = scratch.file("not-a-socket");
  std::FILE* file = std::fopen(not_a_socket.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  const struct {
    std::vector<std::string> launcher;
    std::string_view error;
  } cases[] = {
      {{testing::socket_launcher_binary(), "--listen-fds", "2", "127.0.0.1:0", "--"},
       R"(Error: Custom { kind: InvalidInput, error: "the service manager handed over 2 sockets (LISTEN_FDS); )"
       R"(the relay takes one, for its public listener" })"},
      {{testing::socket_launcher_binary(), "--hand-over-file", not_a_socket, "127.0.0.1:0", "--"},
       R"(Error: Custom { kind: InvalidInput, error: "descriptor 3, which the service manager handed over, is )"
       R"(not a socket" })"},
  };
  for (const auto& c : cases) {
    RelayProcess launched(launched_relay_environment(scratch.file("refused.db")), c.launcher);
    EXPECT_EQ(launched.exit_status(), 1) << launched.output();
    EXPECT_NE(launched.all_output().find(c.error), std::string::npos) << launched.all_output();
    // The refusal has to come before the relay accepts anyone, not merely end the process later.
    EXPECT_EQ(launched.all_output().find("[relay] listening"), std::string::npos) << launched.all_output();
  }
}

}  // namespace
}  // namespace korvane
