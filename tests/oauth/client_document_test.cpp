/*
 * Table-driven checks for clients whose id is an https address that serves a JSON document about
 * them. One test judges the address itself, the next judges the body read from it, which must name
 * that same address, and a third turns a Cache-Control header into a lifetime in seconds. The last
 * two cover facts derived from a client: whether its redirects stay on the user's machine and
 * which host is displayed. Everything is called with plain strings, so no document is fetched.
 */
#include "oauth/client_document.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

constexpr std::string_view issuer = "https://relay.example";

TEST(DocumentClientId, WhatMayNameAMetadataDocument) {
  // The scheme must be lowercase, but the host may have capitals. Dot segments are recognised in
  // percent-encoded form too, so "%2E%2e" and ".%2E" count as "..", while "...", "a..b",
  // ".well-known" and the incomplete escape "%2e%2" are ordinary names. A "#" with nothing after
  // it is still a fragment, and a lone "/" is still an empty path. Port 99999 fails because ports
  // end at 65535.
  const struct {
    std::string_view client_id;
    std::string_view fault;  // empty when the id is accepted
  } cases[] = {
      {"https://app.example/client.json", ""},
      {"https://app.example:8443/oauth/client?v=2", ""},
      {"https://127.0.0.1:9443/client.json", ""},
      {"https://[::1]:9443/client.json", ""},
      {"https://APP.example/Client.json", ""},
      {"http://app.example/client.json", "it is not a plain https URL"},
      {"HTTPS://app.example/client.json", "it is not a plain https URL"},
      {"https://app.example/client.json#x", "it has a fragment"},
      {"https://app.example/client.json#", "it has a fragment"},
      {"https://user@app.example/client.json", "it has user information"},
      {"https://user:pw@app.example/client.json", "it has user information"},
      {"https://app.example", "its path is empty"},
      {"https://app.example/", "its path is empty"},
      {"https://app.example?x=1", "its path is empty"},
      {"https://app.example/./client.json", "its path has a \".\" or \"..\" segment"},
      {"https://app.example/a/../client.json", "its path has a \".\" or \"..\" segment"},
      {"https://app.example/a/..", "its path has a \".\" or \"..\" segment"},
      {"https://app.example/a/%2E%2e/client.json", "its path has a \".\" or \"..\" segment"},
      {"https://app.example/a/.well-known/client.json", ""},
      {"https://app.example/a..b/client.json", ""},
      {"https://app.example/a/.%2E/client.json", "its path has a \".\" or \"..\" segment"},
      {"https://app.example/a/.../client.json", ""},
      {"https://app.example/a/%2e%2/client.json", ""},
      {"https://relay.example/client.json", "it is this relay's own address"},
      {"https://app.example/client json", "it is not a plain https URL"},
      {"https://app.example:99999/client.json", "it is not a plain https URL"},
      {"https://app.example:/client.json", "it is not a plain https URL"},
      {"https://[::1/client.json", "it is not a plain https URL"},
      {"https:///client.json", "it is not a plain https URL"},
      {"https://app.exämple/client.json", "it is not a plain https URL"},
  };
  for (const auto& c : cases) {
    // An accepted id yields an empty optional, which value_or turns into the "" used in the table.
    EXPECT_EQ(document_client_id_fault(c.client_id, issuer).value_or(""), c.fault) << c.client_id;
  }
  // The issuer breaks two rules here, having no path and being the relay's own address. The empty
  // path is the one reported.
  EXPECT_EQ(document_client_id_fault(issuer, issuer).value_or(""), "its path is empty");
  // With a path in the issuer the empty-path rule no longer applies, so the own-address rule gives
  // the answer.
  EXPECT_EQ(document_client_id_fault("https://host.example/relay", "https://host.example/relay").value_or(""),
            "it is this relay's own address");
  // The prefix is 18 bytes, so this id has 2,018 and exceeds the limit while its form is otherwise
  // acceptable.
  EXPECT_EQ(document_client_id_fault("https://a.example/" + std::string(2'000, 'p'), issuer).value_or(""),
            "it is longer than 2,000 bytes");
}

TEST(ClientDocument, WhatADocumentMustSay) {
  constexpr std::string_view url = "https://app.example/client.json";
  // The object is left open after a comma so that a row adds only the members it tests. Rows about
  // client_id or client_name spell out the whole body.
  const std::string good_start = R"({"client_id":"https://app.example/client.json","client_name":"App",)";
  // The client_id must match down to letter case and a trailing slash. A member the relay has no
  // use for, such as "logo_uri":1, does not cause a refusal even with an odd type. A list of
  // authentication methods is refused for containing client_secret_post, although "none" is in it
  // too.
  const struct {
    std::string body;
    std::string_view refusal;  // empty when the document is accepted
  } cases[] = {
      {good_start + R"("redirect_uris":["http://127.0.0.1:33418/cb"]})", ""},
      {good_start + R"("redirect_uris":["https://app.example/cb"],"token_endpoint_auth_method":"none",)"
                    R"("grant_types":["authorization_code","refresh_token"],"response_types":["code"],"logo_uri":1})",
       ""},
      {"not json", "it is not a JSON object"},
      {R"(["https://app.example/client.json"])", "it is not a JSON object"},
      {R"({"client_id":"https://app.example/client.json/","client_name":"App",)"
       R"("redirect_uris":["https://a.example/cb"]})",
       "its client_id is not exactly the address it was read from"},
      {R"({"client_id":"https://APP.example/client.json","client_name":"App",)"
       R"("redirect_uris":["https://a.example/cb"]})",
       "its client_id is not exactly the address it was read from"},
      {R"({"client_name":"App","redirect_uris":["https://a.example/cb"]})",
       "its client_id is not exactly the address it was read from"},
      {R"({"client_id":"https://app.example/client.json","redirect_uris":["https://a.example/cb"]})",
       "it has no client_name"},
      {good_start + R"("redirect_uris":"https://a.example/cb"})", "it has no redirect_uris list"},
      {good_start + R"("redirect_uris":[]})", "it must list 1 to 10 redirect_uris"},
      {good_start + R"("redirect_uris":["myapp://cb"]})",
       "one of its redirect_uris is not a plain http or https address without a fragment"},
      {good_start + R"("redirect_uris":["https://a.example/cb#x"]})",
       "one of its redirect_uris is not a plain http or https address without a fragment"},
      {good_start + R"("redirect_uris":["https://a.example/cb"],"client_secret":"s"})", "it has a client_secret"},
      {good_start + R"("redirect_uris":["https://a.example/cb"],"token_endpoint_auth_method":"client_secret_basic"})",
       "it asks for client authentication, and this relay only has public clients"},
      {good_start +
           R"("redirect_uris":["https://a.example/cb"],"token_endpoint_auth_methods":["none","client_secret_post"]})",
       "it asks for client authentication, and this relay only has public clients"},
      {good_start + R"("redirect_uris":["https://a.example/cb"],"grant_types":["client_credentials"]})",
       "its grant_types or response_types leave out the authorization code flow"},
      {good_start + R"("redirect_uris":["https://a.example/cb"],"response_types":["token"]})",
       "its grant_types or response_types leave out the authorization code flow"},
  };
  for (const auto& c : cases) {
    const auto read = read_client_document(c.body, url);
    EXPECT_EQ(read.ok() ? "" : read.error(), c.refusal) << c.body;
  }
  // A long name is cut rather than refused: 150 characters become 100. The redirect list keeps its
  // order.
  const auto client = read_client_document(
      R"({"client_id":"https://app.example/client.json","client_name":")" + std::string(150, 'n') +
          R"(","redirect_uris":["https://a.example/cb","http://localhost:1/cb"]})",
      url);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client.value().client_name, std::string(100, 'n'));
  EXPECT_EQ(client.value().redirect_uris, (std::vector<std::string>{"https://a.example/cb", "http://localhost:1/cb"}));
}

TEST(ClientDocument, LifetimeFromCacheControlBetweenFloorAndCeiling) {
  // Without a usable max-age the lifetime is 600 seconds. A given value is held between 60 and
  // 86,400, so 5 becomes 60 and 31,536,000 becomes 86,400. no-store and no-cache give the floor
  // even beside max-age=3600. The 23-digit value must end at the ceiling instead of wrapping
  // round, and s-maxage must not be read as max-age.
  const std::pair<std::string_view, long> cases[] = {
      {"", 600},
      {"public", 600},
      {"max-age=3600", 3'600},
      {"public, Max-Age=120", 120},
      {"max-age=5", 60},
      {"max-age=0", 60},
      {"no-store", 60},
      {"no-cache, max-age=3600", 60},
      {"max-age=31536000", 86'400},
      {"max-age=99999999999999999999999", 86'400},
      {"max-age=x", 600},
      {"s-maxage=3600", 600},
  };
  for (const auto& [header, seconds] : cases) EXPECT_EQ(document_lifetime(header).count(), seconds) << header;
}

TEST(ClientDocument, RedirectsThatStayOnTheUsersMachine) {
  const struct {
    std::vector<std::string> uris;
    bool only_here;
  } cases[] = {
      {{"http://127.0.0.1:33418/cb"}, true},
      {{"http://localhost:3000/cb", "http://[::1]:1/cb", "http://127.1.2.3/cb"}, true},
      {{"http://LOCALHOST/cb"}, true},
      {{"http://127.0.0.1:1/cb", "https://app.example/cb"}, false},
      {{"https://app.example/cb"}, false},
      {{"http://localhost.example/cb"}, false},
      {{"http://10.0.0.1/cb"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(redirects_only_to_this_machine(c.uris), c.only_here) << c.uris.front();
}

TEST(ClientDocument, ItsHostAsTheConsentPageShowsIt) {
  // The host is lowercased and loses its port, and an IPv6 address also loses its brackets.
  EXPECT_EQ(document_client_host("https://App.Example:8443/client.json"), "app.example");
  EXPECT_EQ(document_client_host("https://[::1]:9443/c.json"), "::1");
}

}  // namespace
}  // namespace korvane
