/*
 * Starts the relay as a separate process with chosen environment settings, then checks what it
 * writes, its exit status and its HTTP replies. Where the start should succeed, a test reads a
 * known number of lines or polls the output, since the relay keeps running; where it should be
 * refused, the test checks for exit status 1 and compares the whole output. Listeners mostly ask
 * for port 0, so the kernel picks a free port, and listening_port recovers it from the output
 * before a request can be sent.
 */
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/relay_process.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::listening_port;
using testing::RelayProcess;

// Expected text is joined from these pieces and compared byte for byte, so each piece carries its
// own newline and any rewording in the relay must be repeated here.
const std::string memory_line = "[relay] memory mode: state is lost on restart, single instance only\n";
const std::string no_extra_hosts_line = "[relay] extra redirect hosts: none\n";

std::string listening_line(std::string_view bind) {
  return "[relay] listening on http://" + std::string(bind) +
         "; MCP clients: /mcp, Korvane devices: /device (put a TLS-terminating reverse proxy in front; see "
         "infra/relay/README.md)\n";
}

TEST(Startup, OnPortZeroTheListeningLineShowsThePortBound) {
  // Both spellings parse to port zero, so the printed port has to come from the bound socket and
  // not from the text of the setting.
  for (const std::string_view zero : {"0", "00"}) {
    RelayProcess relay({"KORVANE_RELAY_BASE_URL=https://relay.example///",
                        "KORVANE_RELAY_HTTP_BIND=127.0.0.1:" + std::string(zero)});
    const std::string output = relay.read_lines(3);
    const unsigned short port = listening_port(output);
    ASSERT_NE(port, 0u) << output;
    EXPECT_EQ(output, memory_line + no_extra_hosts_line + listening_line("127.0.0.1:" + std::to_string(port)));
    const auto reply = testing::fetch(port, boost::beast::http::verb::get, "/.well-known/oauth-protected-resource");
    EXPECT_EQ(reply.body(),
              R"({"resource":"https://relay.example/mcp","authorization_servers":["https://relay.example"]})");
  }
}

TEST(Startup, RefusedConfigurationsPrintOnlyTheirErrorLine) {
  const std::string base = "KORVANE_RELAY_BASE_URL=https://relay.example";
  // Each case pairs an environment with the entire output expected. Where the output begins with
  // the error, the relay stopped before announcing its mode; a bad address or a refused admin bind
  // is reported only after the first two lines. An empty KORVANE_RELAY_API_BASE counts as unset,
  // so with a secret beside it the relay asks for both or neither. The value "yes" does not lift
  // the admin restriction.
  const struct {
    std::vector<std::string> environment;
    std::string output;
  } cases[] = {
      {{},
       "Error: \"KORVANE_RELAY_BASE_URL must be set (e.g. https://relay.korvane.app); every OAuth discovery "
       "document and redirect this relay issues is built from it\"\n"},
      {{base, "KORVANE_RELAY_API_BASE=https://api.example", "KORVANE_RELAY_SERVICE_SECRET=s"},
       "Error: \"this build has no account mode; rebuild the relay with its `relay-api` option switched on to use "
       "KORVANE_RELAY_API_BASE and KORVANE_RELAY_SERVICE_SECRET\"\n"},
      {{base, "KORVANE_RELAY_API_BASE=https://api.example"},
       "Error: \"set both KORVANE_RELAY_API_BASE and KORVANE_RELAY_SERVICE_SECRET, or neither\"\n"},
      {{base, "KORVANE_RELAY_SERVICE_SECRET=s", "KORVANE_RELAY_API_BASE="},
       "Error: \"set both KORVANE_RELAY_API_BASE and KORVANE_RELAY_SERVICE_SECRET, or neither\"\n"},
      {{base, "KORVANE_RELAY_HTTP_BIND=no-port-here"},
       memory_line + no_extra_hosts_line + "Error: Custom { kind: InvalidInput, error: \"invalid socket address\" }\n"},
      {{base, "KORVANE_RELAY_HTTP_BIND=203.0.113.1:8791"},
       memory_line + no_extra_hosts_line +
           "Error: Os { code: 99, kind: AddrNotAvailable, message: \"Cannot assign requested address\" }\n"},
      {{base, "KORVANE_RELAY_HTTP_BIND=127.0.0.1:0", "KORVANE_RELAY_ADMIN_BIND=0.0.0.0:0"},
       memory_line + no_extra_hosts_line +
           "Error: \"KORVANE_RELAY_ADMIN_BIND listens on 0.0.0.0, which is not a loopback or private address; bind "
           "the admin listener to one, or set KORVANE_RELAY_ADMIN_ALLOW_PUBLIC=1 to serve it there on purpose\"\n"},
      {{base, "KORVANE_RELAY_HTTP_BIND=127.0.0.1:0", "KORVANE_RELAY_ADMIN_BIND=0.0.0.0:0",
        "KORVANE_RELAY_ADMIN_ALLOW_PUBLIC=yes"},
       memory_line + no_extra_hosts_line +
           "Error: \"KORVANE_RELAY_ADMIN_BIND listens on 0.0.0.0, which is not a loopback or private address; bind "
           "the admin listener to one, or set KORVANE_RELAY_ADMIN_ALLOW_PUBLIC=1 to serve it there on purpose\"\n"},
  };
  for (const auto& c : cases) {
    RelayProcess relay(c.environment);
    EXPECT_EQ(relay.exit_status(), 1);
    EXPECT_EQ(relay.all_output(), c.output);
  }
}

TEST(Startup, AnAdminListenerOnEveryAddressNeedsTheSwitchSetToExactlyOne) {
  RelayProcess relay({"KORVANE_RELAY_BASE_URL=https://relay.example", "KORVANE_RELAY_HTTP_BIND=127.0.0.1:0",
                      "KORVANE_RELAY_ADMIN_BIND=0.0.0.0:0", "KORVANE_RELAY_ADMIN_ALLOW_PUBLIC=1"});
  unsigned short admin = 0;
  // The admin line has no fixed place among the lines read here, so the output is searched again
  // until its prefix is followed by a port. The assignment inside the condition keeps that port
  // for the request below.
  ASSERT_TRUE(testing::eventually([&] {
    return (admin = listening_port(relay.output(), "[relay] admin listening on http://0.0.0.0:")) != 0;
  })) << relay.output();
  EXPECT_EQ(testing::fetch(admin, boost::beast::http::verb::get, "/healthz").body(), "ok");
}

TEST(Startup, APortInUseEndsTheStartAfterTheFirstTwoLines) {
  boost::asio::io_context io;
  // Binding to port 0 and holding the acceptor until the test ends keeps that port occupied for
  // both rounds.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string bind = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());

  // The operator's listener is bound before any listening line is written, too.
  for (const std::vector<std::string>& binds : {std::vector<std::string>{"KORVANE_RELAY_HTTP_BIND=" + bind},
                                                {"KORVANE_RELAY_HTTP_BIND=127.0.0.1:0", "KORVANE_RELAY_ADMIN_BIND=" + bind}}) {
    // In the second round the main listener can bind, as it asks for port 0, and only the admin
    // address is taken. The expected output is still the same, with no listening line.
    std::vector<std::string> environment{"KORVANE_RELAY_BASE_URL=x"};
    environment.insert(environment.end(), binds.begin(), binds.end());
    RelayProcess relay(environment);
    EXPECT_EQ(relay.exit_status(), 1);
    // Code 98 is the Linux number for an address in use, so this text is tied to that platform.
    EXPECT_EQ(relay.all_output(), memory_line + no_extra_hosts_line +
                                      "Error: Os { code: 98, kind: AddrInUse, message: \"Address already in use\" }\n");
  }
}

TEST(Startup, ExtraHostWarningsComeBeforeTheirDescription) {
  // Entries are split at commas, trimmed and lowercased, and empty ones vanish. The first counts
  // as 14 characters, the length of *.Apps.Example without its surrounding spaces; OK.example
  // becomes ok.example.
  RelayProcess relay({"KORVANE_RELAY_BASE_URL=x", "KORVANE_RELAY_HTTP_BIND=127.0.0.1:0",
                      "KORVANE_RELAY_EXTRA_REDIRECT_HOSTS= *.Apps.Example ,OK.example,,", "KORVANE_RELAY_API_BASE="});
  // The refused wildcard adds one line to the usual three.
  const std::string output = relay.read_lines(4);
  EXPECT_EQ(output, memory_line +
                        "[relay] refusing KORVANE_RELAY_EXTRA_REDIRECT_HOSTS wildcard entry of 14 characters: set "
                        "KORVANE_RELAY_ALLOW_WILDCARD_HOSTS=1 to allow wildcards\n"
                        "[relay] extra redirect hosts: ok.example\n" +
                        listening_line("127.0.0.1:" + std::to_string(listening_port(output))));
}

TEST(Startup, WildcardHostsNeedTheSwitchSetToExactlyOne) {
  for (const auto& [value, description] : {std::pair{"1", "*.apps.example"}, std::pair{"true", "none"}}) {
    RelayProcess relay({"KORVANE_RELAY_BASE_URL=x", "KORVANE_RELAY_HTTP_BIND=127.0.0.1:0",
                        "KORVANE_RELAY_EXTRA_REDIRECT_HOSTS=*.apps.example",
                        std::string("KORVANE_RELAY_ALLOW_WILDCARD_HOSTS=") + value});
    // Three lines reach the hosts line in both rounds: it is the second line when the wildcard is
    // allowed, and the third when a refusal is printed before it.
    const std::string output = relay.read_lines(3);
    EXPECT_NE(output.find("[relay] extra redirect hosts: " + std::string(description) + "\n"), std::string::npos)
        << output;
  }
}

TEST(Startup, OutOfDescriptorsTheRelayBacksOffKeepsServingAndRecovers) {
#ifdef KORVANE_UNDEFINED_SANITIZER
  // That sanitizer's vptr check opens a pipe to inspect memory; in a process with no descriptors
  // left it reports falsely and stops the relay.
  GTEST_SKIP() << "not meaningful under UndefinedBehaviorSanitizer";
#endif
  // Declared before the sockets that use it, so it is destroyed after them.
  boost::asio::io_context io;
  // Soft and hard limits are both 64, so the relay cannot raise its own allowance.
  RelayProcess relay({"KORVANE_RELAY_BASE_URL=x", "KORVANE_RELAY_HTTP_BIND=127.0.0.1:0"},
                     {"/usr/bin/prlimit", "--nofile=64:64", "--"});
  const std::string started = relay.read_lines(3);
  const unsigned short port = listening_port(started);
  ASSERT_NE(port, 0u) << started;
  // Version 11 means HTTP/1.1, where a connection persists by default; that lets the same one
  // carry a second request later.
  const auto discovery = [] {
    boost::beast::http::request<boost::beast::http::string_body> request{
        boost::beast::http::verb::get, "/.well-known/oauth-protected-resource", 11};
    request.set(boost::beast::http::field::host, "127.0.0.1");
    return request;
  };
  // Opened and used before the flood, so the relay already holds a descriptor for it when the
  // others run out.
  testing::Connection kept_open(port);
  kept_open.send(discovery());
  ASSERT_EQ(kept_open.read_reply().result_int(), 200u);

  // Far more connections than the relay has descriptors for; the kernel still completes them.
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> flood;
  for (int i = 0; i < 120; ++i) {
    flood.push_back(std::make_unique<boost::asio::ip::tcp::socket>(io));
    flood.back()->connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  // Lets the burst of successful accepts pass, so that the measurement covers only the time when
  // accepting fails.
  std::this_thread::sleep_for(200ms);
  const double before = relay.cpu_seconds();
  std::this_thread::sleep_for(1s);
  // A relay that spun on a failing accept would burn the whole second (about a second of processor time).
  EXPECT_LT(relay.cpu_seconds() - before, 0.3);
  // Every failed accept of that second was of one kind: one log line says so.
  const std::string failures = relay.read_lines(4).substr(started.size());
  // The text read again starts at the first line, so cutting off the length of the three startup
  // lines leaves just the fourth.
  EXPECT_EQ(failures, "[relay] accepting a connection failed: Too many open files\n");
  kept_open.send(discovery());
  EXPECT_EQ(kept_open.read_reply().result_int(), 200u);

  // Destroying the sockets closes the client ends, which lets the relay release its own
  // descriptors.
  flood.clear();
  // The relay recovers by itself: a new client is served soon after the descriptors are free.
  bool served = false;
  // Connection errors are expected while the relay is still backing off. Each is followed by a 100
  // ms pause, so 20 attempts allow about two seconds of waiting.
  for (int attempt = 0; attempt < 20 && !served; ++attempt) {
    try {
      served = testing::fetch(port, boost::beast::http::verb::get, "/.well-known/oauth-protected-resource")
                   .result_int() == 200;
    } catch (const boost::system::system_error&) {
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace korvane
