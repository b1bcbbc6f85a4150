/*
 * Drives the application's router through a real test server and checks what comes back over HTTP:
 * discovery documents, icons, refusals, body limits and a common header. Fixture tests share one
 * fixed base address, while the discovery test builds a server for each base it tries. Expected
 * JSON comes from two helpers that write it out as text, so the comparison covers key order and
 * spacing as well as values. Requests go out through fetch, and the icon bytes are read straight
 * from the program to be compared with what was served.
 */
#include "app/routes.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

// Declared outside korvane, so the definitions must be in the global namespace too. A mismatch in
// name or namespace shows up only when linking.
std::string_view embedded_icon_png();
std::string_view embedded_icon_svg();

namespace korvane {
namespace {

using testing::fetch;
using testing::TestServer;
namespace bhttp = boost::beast::http;

// GoogleTest builds a new fixture object for each test, so each one starts with its own server and
// router.
class RelayRoutes : public ::testing::Test {
 protected:
  // The default argument also makes the fixture default-constructible, which TEST_F needs.
  explicit RelayRoutes(std::string_view base = "https://relay.example") : server_(build_router(std::make_shared<const RelayState>(memory(base)))) {}
  unsigned short port() const { return server_.port(); }

 private:
  TestServer server_;
};

// The base goes in unescaped, so it must not contain quotes or backslashes. An empty base gives
// "/mcp" as the resource and "" as the only authorization server.
std::string protected_resource(std::string_view base) {
  return R"({"resource":")" + std::string(base) + R"(/mcp","authorization_servers":[")" + std::string(base) +
         R"("]})";
}

// Adjacent literals join without spaces or line breaks. Adding, moving or respacing a key in the
// served document therefore has to be repeated here, character for character.
std::string authorization_server(std::string_view base) {
  const std::string b(base);
  return R"({"issuer":")" + b + R"(","authorization_endpoint":")" + b + R"(/authorize","token_endpoint":")" + b +
         R"(/token","registration_endpoint":")" + b +
         R"(/register","response_types_supported":["code"],"grant_types_supported":["authorization_code"],)"
         R"("code_challenge_methods_supported":["S256"],"token_endpoint_auth_methods_supported":["none"],)"
         R"("client_id_metadata_document_supported":true,"authorization_response_iss_parameter_supported":true})";
}

TEST(Discovery, DocumentsAreByteExactForEveryBaseAddress) {
  const std::pair<std::string_view, std::string_view> bases[] = {
      {"https://relay.example", "https://relay.example"},
      {"https://relay.example/", "https://relay.example"},
      {"https://relay.example///", "https://relay.example"},
      {"", ""},
  };
  for (const auto& [configured, base] : bases) {
    // The base is handed over when the state is built, so each case needs a server of its own.
    TestServer server(build_router(std::make_shared<const RelayState>(memory(configured))));
    // The bare path, the path with the resource suffix and the path with a query must all give the
    // same document.
    for (std::string_view path : {"/.well-known/oauth-protected-resource",
                                  "/.well-known/oauth-protected-resource/mcp",
                                  "/.well-known/oauth-protected-resource?x=1"}) {
      const auto reply = fetch(server.port(), bhttp::verb::get, path);
      EXPECT_EQ(reply.result_int(), 200u);
      EXPECT_EQ(reply[bhttp::field::content_type], "application/json");
      // Comparing with end() proves the header is absent; reading it with [] would give an empty
      // string for a missing header and an empty one alike.
      EXPECT_EQ(reply.find(bhttp::field::cache_control), reply.end());
      EXPECT_EQ(reply.body(), protected_resource(base)) << configured << " " << path;
    }
    const auto reply = fetch(server.port(), bhttp::verb::get, "/.well-known/oauth-authorization-server?q");
    EXPECT_EQ(reply.result_int(), 200u);
    EXPECT_EQ(reply[bhttp::field::content_type], "application/json");
    EXPECT_EQ(reply.body(), authorization_server(base)) << configured;
  }
}

TEST_F(RelayRoutes, IconsAreServedFromProgramDataWithCaching) {
  // Two paths share each image. The .ico path is expected to carry PNG bytes with the PNG type,
  // not an ICO file.
  const struct {
    std::string_view path;
    std::string_view content_type;
    std::string_view bytes;
  } icons[] = {
      {"/favicon.ico", "image/png", embedded_icon_png()},
      {"/icon.png", "image/png", embedded_icon_png()},
      {"/favicon.svg", "image/svg+xml", embedded_icon_svg()},
      {"/icon.svg", "image/svg+xml", embedded_icon_svg()},
  };
  for (const auto& icon : icons) {
    const auto reply = fetch(port(), bhttp::verb::get, icon.path);
    EXPECT_EQ(reply.result_int(), 200u) << icon.path;
    EXPECT_EQ(reply[bhttp::field::content_type], icon.content_type);
    // The age is in seconds: 86400 is 24 × 60 × 60, one day.
    EXPECT_EQ(reply[bhttp::field::cache_control], "public, max-age=86400");
    EXPECT_EQ(reply.body(), icon.bytes) << icon.path;

    // HEAD must announce the length GET would send, yet carry no body, so the size is compared
    // with the embedded bytes and not with the reply.
    const auto head = fetch(port(), bhttp::verb::head, icon.path);
    EXPECT_EQ(head.result_int(), 200u);
    EXPECT_EQ(head[bhttp::field::content_type], icon.content_type);
    EXPECT_EQ(head[bhttp::field::content_length], std::to_string(icon.bytes.size()));
    EXPECT_TRUE(head.body().empty());
  }
}

TEST(Icons, PngIs256SquareRgbaAndSvgHasTheViewBox) {
  const std::string_view png = embedded_icon_png();
  // A PNG begins with an 8-byte signature and a 25-byte IHDR chunk (4 length, 4 type, 13 data, 4
  // checksum), 33 bytes together. ASSERT stops the test here, since substr throws when its start
  // lies past the end.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // Width and height are big-endian, so bytes 0 0 1 0 mean 256. The explicit length is needed
  // because the literal starts with a zero byte and would otherwise make an empty view.
  EXPECT_EQ(png.substr(16, 8), std::string_view("\0\0\1\0\0\0\1\0", 8));  // 256 × 256
  EXPECT_EQ(png.substr(24, 2), std::string_view("\x08\x06", 2));          // 8-bit RGBA
  const std::string_view svg = embedded_icon_svg();
  EXPECT_NE(svg.find(R"(viewBox="0 0 32 32")"), std::string_view::npos);
  EXPECT_NE(svg.find("#07080a"), std::string_view::npos);
  EXPECT_NE(svg.find("#e0a955"), std::string_view::npos);
}

TEST_F(RelayRoutes, UnknownPathsAndWrongMethods) {
  // An empty allow means the reply must have no Allow header at all. The 404 rows show that a
  // trailing slash or a change of letter case makes a different path.
  const struct {
    bhttp::verb method;
    std::string_view path;
    unsigned status;
    std::string_view allow;
  } cases[] = {
      {bhttp::verb::get, "/mcp/", 404, ""},
      {bhttp::verb::get, "/nothing", 404, ""},
      {bhttp::verb::get, "/ICON.png", 404, ""},
      {bhttp::verb::post, "/icon.png", 405, "GET, HEAD"},
      {bhttp::verb::put, "/authorize", 405, "GET, HEAD, POST"},
      {bhttp::verb::put, "/mcp", 405, "POST, GET, HEAD, DELETE"},
      {bhttp::verb::get, "/token", 405, "POST"},
      {bhttp::verb::options, "/.well-known/oauth-authorization-server", 405, "GET, HEAD"},
  };
  for (const auto& c : cases) {
    const auto reply = fetch(port(), c.method, c.path);
    EXPECT_EQ(reply.result_int(), c.status) << c.path;
    EXPECT_TRUE(reply.body().empty());
    if (c.allow.empty()) {
      EXPECT_EQ(reply.find(bhttp::field::allow), reply.end());
    } else {
      // The whole string is compared, so the order of the methods counts too.
      EXPECT_EQ(reply[bhttp::field::allow], c.allow);
    }
  }
}

TEST_F(RelayRoutes, BodyLimitAppliesToHandlersThatReadBodies) {
  // 2 × 1024 × 1024 bytes. It has to equal the server's own limit exactly, because the test probes
  // both this size and one byte more.
  constexpr std::size_t limit = 2'097'152;
  const struct {
    std::string_view path;
    std::string_view content_type;
    unsigned status_at_limit;  // the handler's own answer to a body it cannot use
  } routes[] = {
      {"/register", "application/json", 400},
      {"/token", "application/x-www-form-urlencoded", 422},
      {"/authorize", "application/x-www-form-urlencoded", 422},
      {"/mcp", "application/json", 401},
  };
  for (const auto& route : routes) {
    // A body of exactly the limit must get through, which shows in the handler's own status and
    // not 413.
    EXPECT_EQ(fetch(port(), bhttp::verb::post, route.path, std::string(limit, 'x'), route.content_type).result_int(),
              route.status_at_limit)
        << route.path;
    // One byte more gives 413 on every listed route, even on /mcp, where the same request one byte
    // shorter gets 401.
    EXPECT_EQ(
        fetch(port(), bhttp::verb::post, route.path, std::string(limit + 1, 'x'), route.content_type).result_int(),
        413u)
        << route.path;
  }
  // A handler that does not read its body ignores it, however large.
  EXPECT_EQ(fetch(port(), bhttp::verb::get, "/icon.svg", std::string(limit + 1, 'x')).result_int(), 200u);
}

TEST_F(RelayRoutes, EveryRouteOfTheTableAnswers) {
  // These requests carry no body or credentials, so handlers may well refuse them. Only 404 and
  // 405 are ruled out, as those would mean that the path or method is not routed.
  const std::pair<bhttp::verb, std::string_view> routes[] = {
      {bhttp::verb::post, "/mcp"},          {bhttp::verb::get, "/mcp"},
      {bhttp::verb::delete_, "/mcp"},       {bhttp::verb::get, "/device"},
      {bhttp::verb::post, "/register"},     {bhttp::verb::get, "/authorize"},
      {bhttp::verb::post, "/authorize"},    {bhttp::verb::get, "/authorize/complete"},
      {bhttp::verb::post, "/token"},
  };
  for (const auto& [method, path] : routes) {
    const auto status = fetch(port(), method, path).result_int();
    EXPECT_NE(status, 404u) << path;
    EXPECT_NE(status, 405u) << path;
  }
}

TEST_F(RelayRoutes, EveryAnswerForbidsContentSniffing) {
  // Mixes a document, an icon, bare calls to handlers, an unknown path and a PUT, so the header is
  // also checked on refusals and not only on successful answers.
  const std::pair<bhttp::verb, std::string_view> requests[] = {
      {bhttp::verb::get, "/.well-known/oauth-authorization-server"}, {bhttp::verb::get, "/icon.svg"},
      {bhttp::verb::post, "/mcp"},                                   {bhttp::verb::get, "/device"},
      {bhttp::verb::get, "/authorize"},                              {bhttp::verb::get, "/nowhere"},
      {bhttp::verb::put, "/register"},
  };
  for (const auto& [method, path] : requests) {
    // A missing header reads as an empty string and fails the comparison. The temporary reply
    // lives until the comparison is done, so the view into it stays valid.
    EXPECT_EQ(fetch(port(), method, path)["X-Content-Type-Options"], "nosniff") << path;
  }
}

}  // namespace
}  // namespace korvane
