/*
 * Drives the relay's OAuth endpoints over HTTP the way an app and its user would: register a
 * client, open the consent page, submit a pairing code, and exchange the code from the redirect
 * for an access token. Each step needs the result of the one before, so the fixture has a helper
 * for each and the tests change one field at a time to provoke a refusal. The server and the tests
 * share the same backend and clock, which lets a test issue pairing codes, look up tokens and move
 * time forward without waiting. Besides statuses and bodies, the tests check what a refusal uses
 * up: a code, an attempt or nothing.
 */
#include "app/routes.hpp"
#include "support/await.hpp"
#include "support/captured_log.hpp"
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
using testing::exchange;
using testing::Reply;

// Written without a trailing slash, which the fixture adds when it builds the state. The issuer in
// redirects and the accepted resource values are expected without it.
constexpr std::string_view relay_base = "https://relay.example";
// Nothing has to listen there: the tests read the Location header and do not follow it.
constexpr std::string_view loopback_redirect = "http://127.0.0.1:9/cb";
// The verifier and the challenge below belong together: the challenge is the unpadded base64url
// form of the verifier's SHA-256. Change one and the other must be computed anew, or each exchange
// here fails.
const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
const std::string device_id = "dev-1";

using Fields = std::vector<std::pair<std::string, std::string>>;

// Serves query strings and form bodies alike. Fields keep their order and may repeat, which a map
// would not allow and the test with a doubled client_id needs. Names and values are both escaped,
// so "a b&c" cannot break up into two fields.
std::string encode(const Fields& fields) {
  std::string encoded;
  for (const auto& [name, value] : fields) {
    if (!encoded.empty()) encoded += '&';
    encoded += percent_encode(name) + "=" + percent_encode(value);
  }
  return encoded;
}

// Fixture with a fresh server and state for each test, so the limits counted per address start
// from zero each time.
class OAuthFlow : public ::testing::Test {
 protected:
  // The address goes out as X-Forwarded-For, which is what the relay counts its limits by. Tests
  // of a limit pass an address of their own; the others share the default one and have to stay
  // below the limits.
  Reply post(std::string_view path, std::string body, std::string_view content_type,
             std::string_view address = "192.0.2.1") {
    bhttp::request<bhttp::string_body> request{bhttp::verb::post, path, 11};
    request.set(bhttp::field::content_type, content_type);
    request.set("X-Forwarded-For", address);
    request.body() = std::move(body);
    return exchange(server_.port(), std::move(request));
  }

  Reply register_client_json(std::string json, std::string_view address = "192.0.2.1") {
    return post("/register", std::move(json), "application/json", address);
  }

  std::string registered_client(std::string_view redirect = loopback_redirect, std::string_view name = "App") {
    // Redirect and name are pasted into the JSON unescaped, so they must not contain quotes or
    // backslashes. The status is checked with EXPECT, which does not stop here, so after a failed
    // registration the lookup of client_id is what ends the test.
    const Reply reply = register_client_json(R"({"redirect_uris":[")" + std::string(redirect) +
                                             R"("],"client_name":")" + std::string(name) + R"("})");
    EXPECT_EQ(reply.result_int(), 200u) << reply.body();
    boost::system::error_code error;
    return std::string(parse_json(reply.body(), error).at("client_id").as_string());
  }

  Reply get_authorize(const Fields& query) {
    // Goes through encode(), which can express repeated fields but not a malformed query.
    return testing::fetch(server_.port(), bhttp::verb::get, "/authorize?" + encode(query));
  }

  Reply post_authorize(const Fields& form, std::string_view address = "192.0.2.1") {
    return post("/authorize", encode(form), "application/x-www-form-urlencoded", address);
  }

  Reply post_token(const Fields& form) { return post("/token", encode(form), "application/x-www-form-urlencoded"); }

  // The smallest form that connects: it has no state and no code_challenge_method. Tests replace
  // the redirect by its position, index 2, so the order of these fields matters.
  Fields consent(std::string_view client_id, std::string pairing_code) {
    return {{"pairing_code", std::move(pairing_code)},
            {"client_id", std::string(client_id)},
            {"redirect_uri", std::string(loopback_redirect)},
            {"code_challenge", challenge}};
  }

  // The authorization code in a redirect's Location.
  static std::string code_in(const Reply& reply) {
    // Takes what lies between "code=" and the next "&": from "…/cb?code=ABC&iss=…" it returns
    // "ABC". If no "&" follows, the length becomes larger than the string and substr stops at its
    // end. Call it only for a successful redirect, since it does not check that a code is there.
    const std::string location(reply[bhttp::field::location]);
    const auto start = location.find("code=") + 5;
    return location.substr(start, location.find('&', start) - start);
  }

  // The code_verifier has to stay last, because the tests that present another one overwrite the
  // form's back(). The redirect and the client must repeat what the consent used.
  Fields exchange_form(std::string_view code, std::string_view client_id) {
    return {{"grant_type", "authorization_code"},
            {"code", std::string(code)},
            {"redirect_uri", std::string(loopback_redirect)},
            {"client_id", std::string(client_id)},
            {"code_verifier", verifier}};
  }

  // Const, yet its clock and backend are reached through pointers and can still be changed. The
  // server gets a copy of this state that points to the same two, so advancing the clock here also
  // moves the server's time.
  const RelayState state_ = memory(std::string(relay_base) + "/");
  // Built from state_, so it has to be declared after it.
  testing::TestServer server_{build_router(std::make_shared<const RelayState>(state_))};
};

// The whole path in one test, with input that is awkward at each step: markup in the client's
// name, a state that needs escaping, and a pairing code typed carelessly.
TEST_F(OAuthFlow, FromRegistrationToAGrant) {
  const Reply registered = register_client_json(
      R"({"client_name":"<b>Evil</b> & Co's","redirect_uris":["http://127.0.0.1:9/cb"],"grant_types":["refresh_token"],)"
      R"("token_endpoint_auth_method":"client_secret_basic"})");
  ASSERT_EQ(registered.result_int(), 200u);
  EXPECT_EQ(registered[bhttp::field::content_type], "application/json");
  boost::system::error_code error;
  const std::string client_id(parse_json(registered.body(), error).at("client_id").as_string());
  // The client asked for refresh tokens and a client secret. The reply states what the relay
  // grants instead: no client authentication and the authorization_code grant only.
  EXPECT_EQ(registered.body(), R"({"client_id":")" + client_id +
                                   R"(","redirect_uris":["http://127.0.0.1:9/cb"],"token_endpoint_auth_method":"none",)"
                                   R"("grant_types":["authorization_code"],"response_types":["code"]})");

  const Reply page = get_authorize({{"response_type", "code"},
                                    {"client_id", client_id},
                                    {"redirect_uri", std::string(loopback_redirect)},
                                    {"state", "a b&c"},
                                    {"code_challenge", challenge},
                                    {"code_challenge_method", "S256"},
                                    {"resource", std::string(relay_base) + "/mcp"}});
  ASSERT_EQ(page.result_int(), 200u) << page.body();
  EXPECT_EQ(page[bhttp::field::content_type], "text/html; charset=utf-8");
  // These two headers forbid showing the page in a frame, where another site could trick the user
  // into submitting it.
  EXPECT_EQ(page["Content-Security-Policy"], "frame-ancestors 'none'");
  EXPECT_EQ(page["X-Frame-Options"], "DENY");
  EXPECT_EQ(page["Referrer-Policy"], "no-referrer");
  EXPECT_EQ(page[bhttp::field::cache_control], "no-store");
  // The name was chosen by whoever registered the client, so its markup and quotes must arrive on
  // the page as text. The only real <b> is the page's own.
  EXPECT_NE(page.body().find("<b>&lt;b&gt;Evil&lt;/b&gt; &amp; Co&#39;s</b>"), std::string::npos);
  EXPECT_NE(page.body().find(R"(name="state" value="a b&amp;c")"), std::string::npos);
  // This colour marks the message about a code that was not recognized. It must be absent when the
  // page is opened for the first time.
  EXPECT_EQ(page.body().find("color:#b00020"), std::string::npos);

  // Users retype this code by hand. It is put in lower case, the sixth character is replaced by a
  // space, and blanks are added at both ends; the relay has to recognize it all the same.
  std::string typed = testing::pairing_code_for(state_, device_id);
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  typed = " " + typed.substr(0, 5) + " " + typed.substr(6) + " ";
  Fields form = consent(client_id, typed);
  form.emplace_back("state", "a b&c");
  const Reply redirected = post_authorize(form);
  ASSERT_EQ(redirected.result_int(), 302u) << redirected.body();
  const std::string location(redirected[bhttp::field::location]);
  EXPECT_TRUE(location.starts_with(std::string(loopback_redirect) + "?code=")) << location;
  // The state comes back encoded, with the space as %20 and the ampersand as %26, so that it stays
  // one parameter. The iss after it names the relay as the issuer.
  EXPECT_TRUE(location.ends_with("&state=a%20b%26c&iss=https%3A%2F%2Frelay.example")) << location;
  EXPECT_TRUE(redirected.body().empty());

  const Reply issued = post_token(exchange_form(code_in(redirected), client_id));
  ASSERT_EQ(issued.result_int(), 200u) << issued.body();
  EXPECT_EQ(issued[bhttp::field::cache_control], "no-store");
  EXPECT_EQ(issued[bhttp::field::content_type], "application/json");
  const auto answer = parse_json(issued.body(), error).as_object();
  const std::string access_token(answer.at("access_token").as_string());
  EXPECT_EQ(issued.body(),
            R"({"access_token":")" + access_token + R"(","token_type":"Bearer","expires_in":2592000})");
  // The prefix "kvat_" takes 5 of the 31 characters and leaves 26 for the token itself. The
  // expires_in above, 2592000 seconds, is 30 days of 86400 seconds.
  EXPECT_EQ(access_token.size(), 31u);
  EXPECT_TRUE(access_token.starts_with("kvat_"));

  // The backend is asked with the hash of the token and not with the token, so the test has to
  // hash it in the same way.
  const auto grant = testing::await(state_.backend->introspect(sha256(access_token), state_.clock->now()));
  ASSERT_TRUE(grant);
  // The grant carries a general name and not the one from the registration, which anyone could
  // have chosen freely.
  EXPECT_EQ(grant->client_name, "MCP client");
  EXPECT_EQ(grant->device_id, "dev-1");
  EXPECT_TRUE(grant->scope.partitions.empty());
  EXPECT_FALSE(grant->scope.read_only);
  EXPECT_TRUE(grant->approved);

  // The same form a second time: an authorization code works once.
  EXPECT_EQ(post_token(exchange_form(code_in(redirected), client_id)).body(), R"({"error":"invalid_grant"})");
}

TEST_F(OAuthFlow, RegistrationRefusals) {
  // Ten redirect URIs are allowed and eleven are not. The loop writes the first ten into one list
  // and the last, with its leading comma, into the other; joining the two then gives the list of
  // eleven.
  std::string ten, eleven;
  for (int i = 0; i < 11; ++i) {
    (i < 10 ? ten : eleven) += std::string(i ? "," : "") + "\"https://app.example/cb" + std::to_string(i) + "\"";
  }
  eleven = ten + eleven;
  // The json delimiter is needed because the text contains a closing parenthesis followed by a
  // quote, which would end an ordinary raw string.
  const std::string_view fragment_refusal =
      R"json({"error":"invalid_redirect_uri","error_description":"a redirect URI must not contain a fragment (#)"})json";
  // The statuses form a ladder: 415 for the content type, 400 for text that is not JSON, 422 for
  // JSON of the wrong shape, such as a key given twice or a name that is a number, and 400 again
  // for redirect URIs that break a rule. One bad URI refuses the whole registration even next to a
  // good one, while the same URI listed twice is accepted, and a client_name of null counts as
  // none.
  const struct {
    std::string_view content_type;
    std::string body;
    unsigned status;
    std::string_view text;  // checked when not empty
  } cases[] = {
      {"text/plain", R"({"redirect_uris":["http://127.0.0.1/cb"]})", 415, ""},
      {"application/json", R"({"redirect_uris":)", 400, ""},
      {"application/json", R"({"client_name":"x"})", 422, ""},
      {"application/json", R"({"redirect_uris":"http://127.0.0.1/cb"})", 422, ""},
      {"application/json", R"({"redirect_uris":["http://127.0.0.1/cb"],"redirect_uris":["http://127.0.0.1/cb"]})", 422, ""},
      {"application/json", R"({"redirect_uris":["http://127.0.0.1/cb"],"client_name":7})", 422, ""},
      {"application/json", R"({"redirect_uris":[]})", 400, "redirect_uris must not be empty"},
      {"application/json", "{\"redirect_uris\":[" + eleven + "]}", 400, "redirect_uris must not be empty"},
      {"application/json", R"({"redirect_uris":["myapp://cb"]})", 400, "redirect_uris must not be empty"},
      {"application/json", R"({"redirect_uris":["https://ok.example/cb","https://u@ok.example/cb"]})", 400,
       "redirect_uris must not be empty"},
      {"application/json", "{\"redirect_uris\":[" + ten + "]}", 200, ""},
      {"application/json", R"({"redirect_uris":["https://a.example/cb?x=1","https://a.example/cb?x=1"]})", 200, ""},
      // The code goes into the query, which a fragment would hide from the client's server.
      {"application/json", R"({"redirect_uris":["https://a.example/cb?x=1#f"]})", 400, fragment_refusal},
      {"application/json", R"({"redirect_uris":["https://a.example/cb","https://a.example/cb#"]})", 400,
       fragment_refusal},
      {"application/json", R"({"redirect_uris":["http://127.0.0.1/cb"],"client_name":null})", 200, ""},
  };
  // The cases all come from one address, and each counts towards its hourly limit of two hundred
  // registrations.
  for (const auto& c : cases) {
    const Reply reply = post("/register", c.body, c.content_type);
    EXPECT_EQ(reply.result_int(), c.status) << c.body;
    if (!c.text.empty()) {
      EXPECT_EQ(reply.body(), c.text);
    }
  }
}

TEST_F(OAuthFlow, RegistrationsAreLoggedByFamily) {
  // Capturing has to start before the request, whose log lines are what this test reads.
  testing::capture_log();
  register_client_json(
      R"({"redirect_uris":["https://chatgpt.com/connector_platform_oauth_redirect","http://127.0.0.1:9/cb",)"
      R"("https://Sub.Grok.com/cb","https://Example.COM:8443/x?y"]})");
  // One registration writes a line for each redirect URI, in their order. For a recognized family
  // the whole URI is logged as it was sent, and a subdomain in mixed case still matches. For
  // others only the lower-cased host is kept, without port, path or query, and the loopback
  // address is reduced to its scheme.
  EXPECT_EQ(testing::captured_log(),
            "[relay] registration accepted: family chatgpt redirect https://chatgpt.com/connector_platform_oauth_redirect\n"
            "[relay] registration accepted: family other redirect http\n"
            "[relay] registration accepted: family grok redirect https://Sub.Grok.com/cb\n"
            "[relay] registration accepted: family other redirect example.com\n");
}

TEST_F(OAuthFlow, TheTwoHundredAndFirstRegistrationOfAnHourIsRefused) {
  for (int i = 0; i < 200; ++i) {
    // These registrations are refused for their empty list, and they count all the same. If only
    // successes counted, the next one would still be let in.
    ASSERT_EQ(register_client_json(R"({"redirect_uris":[]})", "198.51.100.7").result_int(), 400u);
  }
  const Reply refused = register_client_json(R"({"redirect_uris":["http://127.0.0.1/cb"]})", "198.51.100.7");
  EXPECT_EQ(refused.result_int(), 429u);
  EXPECT_EQ(refused.body(), "too many client registrations from this address");
  EXPECT_EQ(refused[bhttp::field::retry_after], "3600");
  // The limit is kept per address, so a second address is not affected.
  EXPECT_EQ(register_client_json(R"({"redirect_uris":["http://127.0.0.1/cb"]})", "198.51.100.8").result_int(), 200u);
  // Advances the clock by exactly the Retry-After value, after which a client that waited as told
  // must be accepted.
  state_.clock->advance(std::chrono::seconds(3600));
  EXPECT_EQ(register_client_json(R"({"redirect_uris":["http://127.0.0.1/cb"]})", "198.51.100.7").result_int(), 200u);
}

TEST_F(OAuthFlow, AuthorizePageRefusals) {
  const std::string client_id = registered_client();
  // Starts from a valid query and applies the changes: a field that is present gets the new value,
  // another one is appended. Each case therefore differs from an accepted query only in what it
  // names.
  const auto query = [&](std::vector<std::pair<std::string, std::string>> changes) {
    Fields fields{{"response_type", "code"},
                  {"client_id", client_id},
                  {"redirect_uri", std::string(loopback_redirect)},
                  {"code_challenge", challenge}};
    for (auto& [name, value] : changes) {
      const auto same = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
      if (same != fields.end()) {
        same->second = value;
      } else {
        fields.emplace_back(name, value);
      }
    }
    return fields;
  };
  // The comparisons are exact: "s256" is not S256, and one trailing slash spoils the resource as
  // well as the redirect. Without a code_challenge_method the query is accepted, and so is an
  // unknown extra parameter. The case without a code_challenge is written out in full, since
  // query() can change or add fields but not remove them.
  const struct {
    Fields query;
    unsigned status;
    std::string_view text;
  } cases[] = {
      {query({}), 200, ""},
      {query({{"code_challenge_method", "S256"}, {"resource", std::string(relay_base)}, {"extra", "x"}}), 200, ""},
      {query({{"response_type", "token"}}), 400, "response_type must be \"code\""},
      {query({{"code_challenge_method", "s256"}}), 400, "only the S256 code_challenge_method is supported"},
      {query({{"code_challenge_method", "plain"}}), 400, "only the S256 code_challenge_method is supported"},
      {query({{"resource", std::string(relay_base) + "/mcp/"}}), 400, "resource does not match this server"},
      {query({{"resource", std::string(relay_base) + "/"}}), 400, "resource does not match this server"},
      {query({{"client_id", "01UNKNOWN0000000000000000"}}), 400, "unknown client_id; register first via /register"},
      {query({{"redirect_uri", std::string(loopback_redirect) + "/"}}), 400,
       "redirect_uri does not match any redirect_uri registered for this client"},
      {Fields{{"response_type", "code"}, {"client_id", client_id}, {"redirect_uri", std::string(loopback_redirect)}},
       400, ""},
      {query({{"state", "1"}, {"state", "2"}}), 200, ""},
  };
  for (const auto& c : cases) {
    const Reply reply = get_authorize(c.query);
    EXPECT_EQ(reply.result_int(), c.status) << encode(c.query);
    if (!c.text.empty()) {
      EXPECT_EQ(reply.body(), c.text);
    }
  }
  // query() does not produce a name twice, so the second client_id is added by hand. Even with
  // equal values, a repeated parameter is refused.
  Fields twice = query({});
  twice.emplace_back("client_id", client_id);
  EXPECT_EQ(get_authorize(twice).result_int(), 400u);
}

TEST_F(OAuthFlow, ConsentRefusalsAndSingleUseCodes) {
  const std::string client_id = registered_client();
  Fields unknown_client = consent("01UNKNOWN0000000000000000", testing::pairing_code_for(state_, device_id));
  EXPECT_EQ(post_authorize(unknown_client).body(), "unknown client_id");
  Fields wrong_redirect = consent(client_id, testing::pairing_code_for(state_, device_id));
  // Index 2 is the redirect_uri in the form that consent() builds.
  wrong_redirect[2].second = "http://127.0.0.1:9/other";
  EXPECT_EQ(post_authorize(wrong_redirect).body(), "redirect_uri does not match this client's registration");
  // A wrong content type gives 415, and a form that lacks required fields gives 422 before any of
  // its values is looked at.
  EXPECT_EQ(post("/authorize", "{}", "application/json").result_int(), 415u);
  EXPECT_EQ(post("/authorize", "client_id=x", "application/x-www-form-urlencoded").result_int(), 422u);

  const std::string code = testing::pairing_code_for(state_, device_id);
  EXPECT_EQ(post_authorize(consent(client_id, code)).result_int(), 302u);
  const Reply again = post_authorize(consent(client_id, code));
  // A wrong or used pairing code is the user's mistake and not the app's, so the consent page
  // comes back with status 200 and a message, and the user can try again at once.
  EXPECT_EQ(again.result_int(), 200u);
  EXPECT_NE(again.body().find("<p style=\"color:#b00020\">That code wasn&#39;t recognized or has expired. Get a fresh "
                              "code from your Korvane device and try again.</p>"),
            std::string::npos);
  EXPECT_EQ(again[bhttp::field::cache_control], "no-store");

  const std::string expired = testing::pairing_code_for(state_, device_id);
  // Advances by exactly the lifetime: the code is already expired at that instant, not just after
  // it.
  state_.clock->advance(pairing_lifetime);
  EXPECT_EQ(post_authorize(consent(client_id, expired)).result_int(), 200u);
}

// The limit guards against guessing, so it must take effect before the code is looked at. A valid
// code refused this way has to remain usable.
TEST_F(OAuthFlow, TheTwentyFirstCodeAttemptIsRefusedWithoutConsumingTheCode) {
  const std::string client_id = registered_client();
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Each wrong code gets the form back with status 200. An ASSERT, because the rest of the test
    // means nothing unless exactly twenty attempts were counted.
    ASSERT_EQ(post_authorize(consent(client_id, "WRONG-CODE" + std::to_string(attempt)), "203.0.113.5").result_int(),
              200u);
  }
  const std::string valid = testing::pairing_code_for(state_, device_id);
  const Reply refused = post_authorize(consent(client_id, valid), "203.0.113.5");
  EXPECT_EQ(refused.result_int(), 429u);
  EXPECT_EQ(refused.body(), "Too many codes tried. Wait ten minutes, then get a fresh code from your Korvane device.");
  EXPECT_EQ(refused[bhttp::field::retry_after], "600");
  // The same code from another address still connects, which shows that the refused attempt did
  // not use it up.
  EXPECT_EQ(post_authorize(consent(client_id, valid), "203.0.113.6").result_int(), 302u);
}

TEST_F(OAuthFlow, RedirectUrisWithAQueryGetTheCodeAfterAnAmpersand) {
  const std::string redirect = "https://app.example/cb?tenant=7";
  const std::string client_id = registered_client(redirect);
  Fields form = consent(client_id, testing::pairing_code_for(state_, device_id));
  // The form has to name the redirect URI that was registered, query included, or the consent is
  // refused before there is any redirect.
  form[2].second = redirect;
  const Reply redirected = post_authorize(form);
  ASSERT_EQ(redirected.result_int(), 302u);
  // The URI already has a "?", so the code must follow an "&"; a second "?" would make it part of
  // the tenant value.
  EXPECT_TRUE(std::string(redirected[bhttp::field::location]).starts_with(redirect + "&code="));
}

TEST_F(OAuthFlow, TokenRefusals) {
  const std::string client_id = registered_client();
  // A complete consent for each code, since a code serves only one exchange. The test makes
  // fourteen of them from one address, so keep the limit of twenty code attempts in mind when
  // adding cases.
  const auto new_code = [&] { return code_in(post_authorize(consent(client_id, testing::pairing_code_for(state_, device_id)))); };
  // Uses a fresh code each time, so that the missing field and not a used code is what gets
  // refused.
  const auto without = [&](std::string_view name) {
    Fields form = exchange_form(new_code(), client_id);
    std::erase_if(form, [&](const auto& field) { return field.first == name; });
    return form;
  };
  Fields wrong_verifier = exchange_form(new_code(), client_id);
  // Sends the challenge itself as the verifier. It is 43 characters long and well formed, so the
  // refusal comes from the comparison and carries its description.
  wrong_verifier.back().second = challenge;  // the plain method
  // A code verifier is 43 to 128 characters of letters, digits and "-._~"; anything else is no verifier.
  const auto with_verifier = [&](std::string presented) {
    Fields form = exchange_form(new_code(), client_id);
    form.back().second = std::move(presented);
    return form;
  };
  // The presence of a description separates the two kinds of bad verifier: a malformed one gets a
  // bare invalid_grant, a well-formed one that does not match is told so. The edges are 42
  // characters, too short, and 43 and 128, both well formed. A space or the two bytes of an
  // accented letter also bring the length to 43, but are not allowed characters. The codes are all
  // issued while this table is built, and the clock stands still until the loop is done.
  const struct {
    Fields form;
    std::string_view body;
  } cases[] = {
      {Fields{{"grant_type", "refresh_token"}, {"refresh_token", "x"}}, R"({"error":"unsupported_grant_type"})"},
      {Fields{{"grant_type", "Authorization_code"}}, R"({"error":"unsupported_grant_type"})"},
      {Fields{{"grant_type", "authorization_code"}, {"code", "nope"}}, R"({"error":"invalid_grant"})"},
      {Fields{{"grant_type", "authorization_code"}}, R"({"error":"invalid_grant"})"},
      {without("client_id"), R"({"error":"invalid_grant"})"},
      {without("redirect_uri"), R"({"error":"invalid_grant"})"},
      {wrong_verifier,
       R"({"error":"invalid_grant","error_description":"code_verifier does not match code_challenge"})"},
      {without("code_verifier"), R"({"error":"invalid_grant"})"},
      {with_verifier(""), R"({"error":"invalid_grant"})"},
      {with_verifier("v"), R"({"error":"invalid_grant"})"},
      {with_verifier(std::string(42, 'v')), R"({"error":"invalid_grant"})"},
      {with_verifier(std::string(5'000, 'v')), R"({"error":"invalid_grant"})"},
      {with_verifier(verifier.substr(0, 42) + " "), R"({"error":"invalid_grant"})"},
      {with_verifier(verifier.substr(0, 41) + "\xC3\xA9"), R"({"error":"invalid_grant"})"},
      {with_verifier(std::string(43, 'v')),
       R"({"error":"invalid_grant","error_description":"code_verifier does not match code_challenge"})"},
      {with_verifier(std::string(128, '~')),
       R"({"error":"invalid_grant","error_description":"code_verifier does not match code_challenge"})"},
  };
  for (const auto& c : cases) {
    const Reply reply = post_token(c.form);
    EXPECT_EQ(reply.result_int(), 400u) << encode(c.form);
    EXPECT_EQ(reply.body(), c.body) << encode(c.form);
    EXPECT_EQ(reply[bhttp::field::cache_control], "no-store");
    EXPECT_EQ(reply[bhttp::field::content_type], "application/json");
  }
  // The refused exchange consumed its code.
  EXPECT_EQ(post_token(exchange_form(code_in(post_authorize(consent(client_id, testing::pairing_code_for(state_, device_id)))),
                                     client_id))
                .result_int(),
            200u);
  const std::string late = new_code();
  // As with the pairing code, the authorization code is refused from the exact moment its lifetime
  // is over.
  state_.clock->advance(authorization_code_lifetime);
  EXPECT_EQ(post_token(exchange_form(late, client_id)).body(), R"({"error":"invalid_grant"})");

  // Every answer of /token forbids caching, the HTTP layer's refusals included.
  const struct {
    // The requests are sent while this table is being initialized, and the loop only looks at the
    // stored replies. The 413 case sends 2 × 1024 × 1024 + 1 = 2097153 bytes, one byte more than 2
    // MiB.
    Reply reply;
    unsigned status;
  } refusals[] = {
      {post("/token", "grant_type=authorization_code", "application/json"), 415},
      {post("/token", "code=x", "application/x-www-form-urlencoded"), 422},
      {post("/token", "grant_type=a&grant_type=b", "application/x-www-form-urlencoded"), 422},
      {post("/token", std::string(2'097'153, 'x'), "application/x-www-form-urlencoded"), 413},
      {testing::fetch(server_.port(), bhttp::verb::get, "/token"), 405},
  };
  for (const auto& [reply, status] : refusals) {
    EXPECT_EQ(reply.result_int(), status);
    EXPECT_EQ(reply[bhttp::field::cache_control], "no-store") << status;
    EXPECT_EQ(reply["X-Content-Type-Options"], "nosniff") << status;
  }
}

TEST_F(OAuthFlow, AStateTooLongForTheRedirectIsRefusedBeforeThePairingCodeIsUsed) {
  const std::string client_id = registered_client();
  // The limit of 8192 bytes applies to the whole redirect, not to the state alone. The letter s
  // needs no escaping, so 8000 bytes of it leave 192 for the redirect URI, the code and the
  // issuer, which is enough; 8200 are too many by themselves.
  const struct {
    std::size_t state_bytes;
    unsigned status;
  } cases[] = {{8'000, 302}, {8'200, 400}, {70'000, 400}};
  for (const auto& c : cases) {
    const std::string pairing_code = testing::pairing_code_for(state_, device_id);
    Fields form = consent(client_id, pairing_code);
    form.emplace_back("state", std::string(c.state_bytes, 's'));
    const Reply answer = post_authorize(form);
    EXPECT_EQ(answer.result_int(), c.status) << c.state_bytes;
    // Only a refused case goes on from here: an accepted one has used up its pairing code.
    if (c.status != 400) continue;
    EXPECT_EQ(answer.body(), "state is too long: the redirect back to the app must fit in 8192 bytes");
    // The refusal consumed nothing: the same pairing code still connects.
    EXPECT_EQ(post_authorize(consent(client_id, pairing_code)).result_int(), 302u) << c.state_bytes;
  }
  // The page makes the same check when it is opened, so the user does not type a code only to be
  // refused afterwards.
  const Reply page = testing::fetch(server_.port(), bhttp::verb::get,
                                    "/authorize?response_type=code&client_id=" + client_id + "&redirect_uri=" +
                                        percent_encode(loopback_redirect) + "&code_challenge=" + challenge +
                                        "&state=" + std::string(9'000, 's'));
  EXPECT_EQ(page.result_int(), 400u);
  EXPECT_EQ(page.body(), "state is too long: the redirect back to the app must fit in 8192 bytes");
}

TEST_F(OAuthFlow, AReplayedCodeRevokesTheTokenItGave) {
  const std::string client_id = registered_client();
  // Kept in a variable because the very same form is posted twice below.
  const Fields exchange = exchange_form(code_in(post_authorize(consent(client_id, testing::pairing_code_for(state_, device_id)))),
                                        client_id);
  const Reply issued = post_token(exchange);
  ASSERT_EQ(issued.result_int(), 200u);
  boost::system::error_code error;
  const std::string access_token(parse_json(issued.body(), error).at("access_token").as_string());
  // The token has to be valid first, or its absence at the end would prove nothing.
  EXPECT_TRUE(testing::await(state_.backend->introspect(sha256(access_token), state_.clock->now())));

  // The app gets the same plain invalid_grant as for an unknown code. That a token was revoked can
  // be seen only in the backend, which is asked next: a code presented twice may have been stolen,
  // and its token can no longer be relied on.
  EXPECT_EQ(post_token(exchange).body(), R"({"error":"invalid_grant"})");
  EXPECT_FALSE(testing::await(state_.backend->introspect(sha256(access_token), state_.clock->now())));
}

TEST_F(OAuthFlow, AuthorizeCompleteHasNothingToComplete) {
  const Reply complete = testing::fetch(server_.port(), bhttp::verb::get, "/authorize/complete?req=1&approval=2");
  // With both parameters the request is well formed but finds nothing waiting, hence 404 with an
  // empty body. Without approval it is malformed and gets 400.
  EXPECT_EQ(complete.result_int(), 404u);
  EXPECT_TRUE(complete.body().empty());
  EXPECT_EQ(testing::fetch(server_.port(), bhttp::verb::get, "/authorize/complete?req=1").result_int(), 400u);
}

}  // namespace
}  // namespace korvane
