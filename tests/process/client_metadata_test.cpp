/*
 * Runs sign-in over HTTP for clients whose client_id is the address of a metadata document, with
 * no registration before. A DocumentServer plays the client's host and counts what is asked of it,
 * while a TestServer runs the relay's router on a state whose fetcher reads those documents. The
 * full path is a GET of /authorize for the page, a POST to it for consent and a code, then /token
 * to trade the code. The counts tell a fresh read from a kept copy. Some tests start a second
 * relay with other fetch settings against the same documents.
 */
#include "app/routes.hpp"
#include "process/document_server.hpp"
#include "support/await.hpp"
#include "support/grants.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"
#include "util/base64url.hpp"
#include "util/crypto.hpp"
#include "util/json_reader.hpp"
#include "util/percent.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

namespace bhttp = boost::beast::http;
using testing::DocumentAnswer;
using testing::Reply;

constexpr std::string_view base = "https://relay.example";
// The tests never connect to this address; it is only compared and looked for in pages and
// redirects.
constexpr std::string_view redirect = "http://127.0.0.1:9/cb";
// 43 characters is the least that PKCE allows for a verifier.
const std::string verifier(43, 'v');
// Must be defined after verifier: both are set at start-up in the order of definition, and this
// one is computed from the other.
const std::string challenge = base64url_encode(sha256(verifier));
const std::string linked_device = "dev-1";

// Form or query fields, names and values as they are meant; `text` writes them percent-encoded.
struct Fields {
  std::vector<std::pair<std::string, std::string>> pairs;

  void add(std::string name, std::string value) { pairs.emplace_back(std::move(name), std::move(value)); }
  // Only values are encoded; names are written as they are, so they must need no encoding.
  std::string text() const {
    std::string written;
    for (const auto& [name, value] : pairs) {
      written += (written.empty() ? "" : "&") + name + "=" + percent_encode(value);
    }
    return written;
  }
};

// extra goes in after the last member and must bring its own leading comma, as in ,"pad":"x".
std::string document_for(std::string_view client_id, std::string_view extra = {}) {
  return R"({"client_id":")" + std::string(client_id) + R"(","client_name":"Doc App","redirect_uris":[")" +
         std::string(redirect) + R"("])" + std::string(extra) + "}";
}

// A state whose fetcher trusts the document server's authority, reaching loopback when allowed.
RelayState relay_reading_from(const testing::DocumentServer& documents, bool allow_loopback,
                              http::FetchLimits limits = {}) {
  RelayState state = memory(base);
  state.metadata_fetcher =
      http::MetadataFetcher::make({.ca_file = documents.ca_file(), .allow_loopback = allow_loopback, .limits = limits})
          .value();
  return state;
}

// The order of the members matters: the state needs the document server's authority file and the
// relay's server needs the state, so they are built in that order and torn down in reverse.
class ClientMetadata : public ::testing::Test {
 protected:
  // The port is a parameter so that tests can send the same form to a second relay of their own.
  Reply post(unsigned short port, std::string_view path, const Fields& form,
             std::optional<std::string_view> authorization = std::nullopt) {
    bhttp::request<bhttp::string_body> request{bhttp::verb::post, path, 11};
    request.set(bhttp::field::content_type, "application/x-www-form-urlencoded");
    request.set("X-Forwarded-For", "192.0.2.1");
    if (authorization) request.set(bhttp::field::authorization, *authorization);
    request.body() = form.text();
    return testing::exchange(port, std::move(request));
  }

  // Port 0 means the fixture's own relay; a default argument cannot name the member server_
  // itself.
  Reply open_authorize(std::string_view client_id, std::string_view redirect_uri = redirect,
                       unsigned short port = 0) {
    const Fields query{{{"response_type", "code"},
                        {"client_id", std::string(client_id)},
                        {"redirect_uri", std::string(redirect_uri)},
                        {"state", "st"},
                        {"code_challenge", challenge},
                        {"code_challenge_method", "S256"},
                        {"resource", std::string(base) + "/mcp"}}};
    return testing::fetch(port ? port : server_.port(), bhttp::verb::get, "/authorize?" + query.text());
  }

  // Each call makes a pairing code for linked_device and posts the consent directly, whether or
  // not the page was opened first. The grant behind a token issued later therefore names that
  // device.
  Reply consent(std::string_view client_id) {
    return post(server_.port(), "/authorize",
                {{{"pairing_code", testing::pairing_code_for(*state_, linked_device)},
                  {"client_id", std::string(client_id)},
                  {"redirect_uri", std::string(redirect)},
                  {"state", "st"},
                  {"code_challenge", challenge}}});
  }

  // Gives the text between "code=" and the next "&": "?code=AB&state=st" gives "AB". The reply
  // must be a redirect that carries a code, so check its status first where that is in doubt.
  static std::string code_in(const Reply& reply) {
    const std::string location(reply[bhttp::field::location]);
    const auto start = location.find("code=") + 5;
    return location.substr(start, location.find('&', start) - start);
  }

  // Sends the verifier itself, which can be hashed and compared with the challenge given at
  // consent. redirect_uri and client_id repeat those of the consent.
  Fields token_form(std::string_view client_id, std::string_view code, std::string_view resource) {
    return {{{"grant_type", "authorization_code"},
             {"code", std::string(code)},
             {"redirect_uri", std::string(redirect)},
             {"client_id", std::string(client_id)},
             {"code_verifier", verifier},
             {"resource", std::string(resource)}}};
  }

  testing::DocumentServer documents_;
  const std::shared_ptr<const RelayState> state_ = std::make_shared<const RelayState>(relay_reading_from(documents_, true));
  testing::TestServer server_{build_router(state_)};
};

TEST_F(ClientMetadata, SignsInWithoutRegisteringAndReadsTheDocumentOncePerLifetime) {
  const std::string client_id = documents_.url("/oauth/client.json");
  documents_.serve("/oauth/client.json", {200, document_for(client_id), {{"Cache-Control", "max-age=3600"}}});

  const Reply page = open_authorize(client_id);
  ASSERT_EQ(page.result_int(), 200u) << page.body();
  EXPECT_EQ(documents_.requests_for("/oauth/client.json"), 1u);
  EXPECT_EQ(documents_.last_accept(), "application/json");
  EXPECT_NE(page.body().find("An app calling itself <b>Doc App</b>"), std::string::npos);
  // The page names two hosts: the one that publishes the document, without its port, and the one
  // that receives the code, with it.
  EXPECT_NE(page.body().find("Its description is published by <b>127.0.0.1</b>"), std::string::npos);
  EXPECT_NE(page.body().find("Access goes to <b>127.0.0.1:9</b>"), std::string::npos);
  EXPECT_NE(page.body().find("This app only sends you back to your own computer."), std::string::npos);

  const Reply redirected = consent(client_id);
  ASSERT_EQ(redirected.result_int(), 302u) << redirected.body();
  EXPECT_EQ(redirected[bhttp::field::location],
            std::string(redirect) + "?code=" + code_in(redirected) + "&state=st&iss=https%3A%2F%2Frelay.example");

  // A client known by its document authenticates with nothing; the refusal leaves the code usable.
  const Fields exchange = token_form(client_id, code_in(redirected), std::string(base) + "/mcp");
  Fields with_secret = exchange;
  with_secret.add("client_secret", "s");
  // Both posts are made before the first check, since the list is built whole.
  for (const Reply& refused : {post(server_.port(), "/token", with_secret),
                               post(server_.port(), "/token", exchange, "Basic YTpi")}) {
    EXPECT_EQ(refused.result_int(), 400u);
    EXPECT_EQ(refused.body(), R"({"error":"invalid_client","error_description":"a client known by its metadata )"
                              R"(document is public: it sends no secret"})");
  }
  const Reply issued = post(server_.port(), "/token", exchange);
  ASSERT_EQ(issued.result_int(), 200u) << issued.body();
  boost::system::error_code error;
  const std::string access_token(parse_json(issued.body(), error).at("access_token").as_string());
  EXPECT_EQ(testing::grant_of(*state_, access_token).device_id, linked_device);
  // Consent and the three token requests all used the copy read for the page.
  EXPECT_EQ(documents_.requests_for("/oauth/client.json"), 1u);
  EXPECT_EQ(testing::record_counts(*state_).clients, 0u);

  // Within its lifetime the document is not read again; after it, it is.
  ASSERT_EQ(open_authorize(client_id).result_int(), 200u);
  EXPECT_EQ(documents_.requests_for("/oauth/client.json"), 1u);
  // The step is exactly max-age: a copy of that age already counts as expired.
  state_->clock->advance(std::chrono::seconds(3'600));
  ASSERT_EQ(open_authorize(client_id).result_int(), 200u);
  EXPECT_EQ(documents_.requests_for("/oauth/client.json"), 2u);

  // A passing failure leaves the good copy standing in; a lasting one throws it away.
  state_->clock->advance(std::chrono::seconds(3'600));
  documents_.serve("/oauth/client.json", {503, "busy", {}});
  EXPECT_EQ(open_authorize(client_id).result_int(), 200u);
  EXPECT_EQ(documents_.requests_for("/oauth/client.json"), 3u);
  // The clock has not moved since the 503, yet the document is read again: standing in does not
  // renew the copy's lifetime.
  documents_.serve("/oauth/client.json", {404, "gone", {}});
  EXPECT_EQ(open_authorize(client_id).result_int(), 400u);
  // With the copy gone, the same failure that was bridged before now reaches the user, with a time
  // to retry.
  documents_.serve("/oauth/client.json", {503, "busy", {}});
  const Reply unavailable = open_authorize(client_id);
  EXPECT_EQ(unavailable.result_int(), 503u);
  EXPECT_EQ(unavailable[bhttp::field::retry_after], "10");
  EXPECT_EQ(unavailable.body(), "This app cannot connect to Korvane: its metadata document could not be read: its "
                                "server had an error.");
  EXPECT_EQ(unavailable[bhttp::field::location], "");
}

TEST_F(ClientMetadata, RefusalsTellTheUserAndNeverRedirect) {
  const std::string secret_url = documents_.url("/secret.json");
  // The added slash makes the document's client_id differ by one character from the address it was
  // read at.
  documents_.serve("/trailing.json", {200, document_for(documents_.url("/trailing.json") + "/"), {}});
  documents_.serve("/secret.json",
                   {200, document_for(secret_url, R"(,"token_endpoint_auth_method":"client_secret_post")"), {}});
  documents_.serve("/moved.json", {302, "", {{"Location", documents_.url("/other.json")}}});
  // 5,200 letters alone already pass the 5 KB limit, whatever the rest adds.
  const std::string padding = R"(,"pad":")" + std::string(5'200, 'x') + "\"";
  documents_.serve("/large.json", {200, document_for(documents_.url("/large.json"), padding), {}});
  documents_.serve("/text.json", {200, "hello", {}});
  documents_.serve("/good.json", {200, document_for(documents_.url("/good.json")), {}});
  // Two attempts tell a kept document from a refused one. A document that fails is read again each
  // time, hence 2, while good.json is valid and kept, hence 1, and only the redirect_uri is
  // refused. Where path is empty, the client_id is turned down for its address alone.
  const struct {
    std::string client_id;
    std::string_view redirect_uri;
    std::string path;       // on the document server; empty when nothing may be asked of it
    std::size_t requests;   // after two attempts
    std::string_view says;  // what the refusal says, in part
  } cases[] = {
      {documents_.url("/trailing.json"), redirect, "/trailing.json", 2, "its client_id is not exactly the address"},
      {documents_.url("/good.json"), "http://127.0.0.1:9/other", "/good.json", 1,
       "redirect_uri does not match any redirect_uri registered for this client"},
      {documents_.url("/moved.json"), redirect, "/moved.json", 2, "a redirect, which is not followed"},
      {documents_.url("/large.json"), redirect, "/large.json", 2, "larger than 5 KB"},
      {documents_.url("/missing.json"), redirect, "/missing.json", 2, "did not answer 200"},
      {documents_.url("/text.json"), redirect, "/text.json", 2, "it is not a JSON object"},
      {secret_url, redirect, "/secret.json", 2, "asks for client authentication"},
      {"http://127.0.0.1/client.json", redirect, "", 0, "unknown client_id; register first via /register"},
      {documents_.url("/client.json#f"), redirect, "", 0, "it has a fragment"},
      {documents_.url("/"), redirect, "", 0, "its path is empty"},
      {documents_.url("/a/../client.json"), redirect, "", 0, "segment"},
      {std::string(base) + "/client.json", redirect, "", 0, "it is this relay's own address"},
  };
  for (const auto& c : cases) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      const Reply refused = open_authorize(c.client_id, c.redirect_uri);
      EXPECT_EQ(refused.result_int(), 400u) << c.client_id;
      EXPECT_EQ(refused[bhttp::field::location], "") << c.client_id;
      EXPECT_NE(refused.body().find(c.says), std::string::npos) << c.client_id << ": " << refused.body();
    }
    if (!c.path.empty()) {
      EXPECT_EQ(documents_.requests_for(c.path), c.requests) << c.client_id;
    }
  }
  EXPECT_EQ(documents_.requests_for("/other.json"), 0u);
}

TEST_F(ClientMetadata, LoopbackIsNeverReachedUnlessAllowed) {
  const std::string client_id = documents_.url("/client.json");
  documents_.serve("/client.json", {200, document_for(client_id), {}});
  // Documents and authority are the same, so the loopback rule is all that differs from the
  // fixture's relay.
  const auto closed_state = std::make_shared<const RelayState>(relay_reading_from(documents_, false));
  testing::TestServer closed{build_router(closed_state)};
  // Connections are counted, not requests, so that even one opened and dropped before asking would
  // show.
  const std::size_t connections = documents_.connections();
  // The second id keeps the port and path but reaches loopback by name; rfind finds the port's
  // colon, as the path has none. Both are refused, so the check applies to where a host leads, not
  // to its spelling.
  for (const std::string& id : {client_id, "https://localhost:" + client_id.substr(client_id.rfind(':') + 1)}) {
    const Reply refused = open_authorize(id, redirect, closed.port());
    EXPECT_EQ(refused.result_int(), 400u);
    EXPECT_EQ(refused.body(), "This app cannot connect to Korvane: its metadata document could not be read: its "
                              "host leads to an address that is not public.");
  }
  // The token endpoint needs the document as well, and refuses the client before the made-up code
  // matters.
  const Reply token = post(closed.port(), "/token", token_form(client_id, "nothing", std::string(base) + "/mcp"));
  EXPECT_EQ(token.result_int(), 400u);
  EXPECT_NE(token.body().find(R"("error":"invalid_client")"), std::string::npos) << token.body();
  EXPECT_EQ(documents_.connections(), connections);
}

TEST_F(ClientMetadata, AFetcherWithNoPlaceLeftAnswersUnavailableWithoutConnecting) {
  const std::string client_id = documents_.url("/client.json");
  documents_.serve("/client.json", {200, document_for(client_id), {}});
  const std::size_t connections = documents_.connections();
  // A limit of 0 leaves no place for even the first read, and each of the two limits is enough
  // alone.
  for (const http::FetchLimits limits : {http::FetchLimits{.per_host = 0}, http::FetchLimits{.in_all = 0}}) {
    const auto full_state = std::make_shared<const RelayState>(relay_reading_from(documents_, true, limits));
    testing::TestServer full{build_router(full_state)};
    const Reply busy = open_authorize(client_id, redirect, full.port());
    EXPECT_EQ(busy.result_int(), 503u);
    EXPECT_EQ(busy[bhttp::field::retry_after], "10");
    EXPECT_EQ(busy.body(), "This app cannot connect to Korvane: its metadata document could not be read: too many "
                           "documents are being read at once.");
  }
  EXPECT_EQ(documents_.connections(), connections);
}

TEST_F(ClientMetadata, AServerTooSlowToAnswerIsGivenUpOn) {
  const std::string client_id = documents_.url("/slow.json");
  // The answer comes after 1,500 ms and the relay waits 300 ms. The bound of 1,200 ms lies
  // between: roomy for a slow machine, yet out of reach if the relay had waited for the answer.
  documents_.serve("/slow.json", {200, document_for(client_id), {}, std::chrono::milliseconds(1'500)});
  const auto hurried_state =
      std::make_shared<const RelayState>(relay_reading_from(
          documents_, true, http::FetchLimits{.time_limit = std::chrono::milliseconds(300)}));
  testing::TestServer hurried{build_router(hurried_state)};
  const auto started = std::chrono::steady_clock::now();
  const Reply late = open_authorize(client_id, redirect, hurried.port());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1'200));
  EXPECT_EQ(late.result_int(), 503u);
  EXPECT_EQ(late.body(), "This app cannot connect to Korvane: its metadata document could not be read: its server "
                         "took too long to answer.");
}

TEST_F(ClientMetadata, TheTokenEndpointChecksTheResourceForEveryClient) {
  const std::string client_id = documents_.url("/client.json");
  documents_.serve("/client.json", {200, document_for(client_id), {}});
  const std::string code = code_in(consent(client_id));
  // One slash too many, another host and an empty value are refused alike, each time with the same
  // code, which must still work at the end.
  for (const std::string& resource :
       {std::string(base) + "/mcp/", std::string("https://other.example/mcp"), std::string()}) {
    const Reply refused = post(server_.port(), "/token", token_form(client_id, code, resource));
    EXPECT_EQ(refused.result_int(), 400u) << resource;
    EXPECT_EQ(refused.body(),
              R"({"error":"invalid_target","error_description":"resource does not match this server"})");
  }
  // The refusals consumed nothing; the base address names the relay as well as its MCP endpoint.
  EXPECT_EQ(post(server_.port(), "/token", token_form(client_id, code, base)).result_int(), 200u);
}

}  // namespace
}  // namespace korvane
