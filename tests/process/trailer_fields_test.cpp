#include "support/http_client.hpp"
#include "support/relay_process.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace korvane {
namespace {

namespace bhttp = boost::beast::http;

// A request line and header fields, then `body` as one chunk (none when empty), the last chunk and
// the `trailer` fields after it.
std::string chunked_request(std::string_view head, std::string_view body, std::string_view trailer) {
  std::string bytes = std::string(head) + "Transfer-Encoding: chunked\r\n\r\n";
  if (!body.empty()) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    bytes += std::string(size) + "\r\n" + std::string(body) + "\r\n";
  }
  return bytes + "0\r\n" + std::string(trailer) + "\r\n";
}

// The parser would add a chunked body's trailer fields to the header fields, where an address field
// among them passes for one the proxy in front set, and so picks the address every per-address limit
// counts against.
TEST(TrailerFields, ARelayRefusesAChunkedRequestThatCarriesThemWhetherOrNotItReadsTheBody) {
  testing::RelayProcess relay({"KORVANE_RELAY_BASE_URL=http://127.0.0.1", "KORVANE_RELAY_HTTP_BIND=127.0.0.1:0"});
  const unsigned short port = relay.port();
  ASSERT_NE(port, 0) << relay.output();
  const std::string registration_head =
      "POST /register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "X-Forwarded-For: 198.51.100.7\r\n";
  const std::string registration_body = R"({"redirect_uris":["http://127.0.0.1:9/cb"]})";
  const std::string discovery_head = "GET /.well-known/oauth-protected-resource HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string refused = "request trailer fields are not accepted";

  const struct {
    std::string_view name;
    std::string request;
    bhttp::status status;
  } cases[] = {
      {"a registration without trailer fields", chunked_request(registration_head, registration_body, ""),
       bhttp::status::ok},
      {"a registration whose trailer names the caller",
       chunked_request(registration_head, registration_body, "CF-Connecting-IP: 192.0.2.1\r\n"),
       bhttp::status::bad_request},
      {"a document whose empty body is discarded, with a trailer naming the caller",
       chunked_request(discovery_head, "", "X-Forwarded-For: 192.0.2.2\r\n"), bhttp::status::bad_request},
  };
  for (const auto& c : cases) {
    testing::Connection connection(port);
    connection.send_raw(c.request);
    const testing::Reply reply = connection.read_reply();
    EXPECT_EQ(reply.result(), c.status) << c.name << "\n" << reply.body();
    if (c.status == bhttp::status::bad_request) {
      EXPECT_EQ(reply.body(), refused) << c.name;
    }
  }
}

}  // namespace
}  // namespace korvane
