/*
 * Checks the rules for redirect addresses at different stages. has_registrable_shape decides what
 * a client may register, and is_registered_redirect later compares a requested address with the
 * registered list byte for byte. redirect_host is much stricter and yields a host only for plain
 * https addresses. client_family sorts an address into a known service, a configured extra host or
 * no family.
 */
#include "oauth/redirect_policy.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(RedirectPolicy, RegistrationShape) {
  const std::pair<std::string, bool> cases[] = {
      {"https://app.example.com/cb", true},
      {"http://127.0.0.1:8976/callback", true},
      {"http://localhost/cb", true},
      {"https://[::1]:8443/cb", true},
      {"https://app.example.com/cb?x=1#frag", true},
      {"https://app.example.com?x", true},
      {"https://app.example.com", true},
      {"myapp://callback", false},
      {"HTTPS://app.example.com/cb", false},
      {"https://user@app.example.com/cb", false},
      {"https://app%2Eexample.com/cb", false},
      {"https://app example.com/cb", false},
      {"https://ex\xC3\xA4mple.com/cb", false},
      {"https:///cb", false},
      {"https://", false},
      {"https://a.example/" + std::string(2000 - 18, 'x'), true},
      {"https://a.example/" + std::string(2001 - 18, 'x'), false},
  };
  for (const auto& [uri, accepted] : cases) EXPECT_EQ(has_registrable_shape(uri), accepted) << uri;
}

TEST(RedirectPolicy, AuthorizationMatchIsExact) {
  const std::vector<std::string> registered{"https://a.example/cb/", "http://127.0.0.1:9/cb"};
  EXPECT_TRUE(is_registered_redirect("https://a.example/cb/", registered));
  EXPECT_TRUE(is_registered_redirect("http://127.0.0.1:9/cb", registered));
  // Several of these are equivalent to a registered address under URL rules, such as the one with
  // the default port 443 or "%62" for "b". They are still refused, because nothing is normalised
  // before comparing.
  for (std::string_view other : {"https://a.example/cb", "https://A.example/cb/", "https://a.example:443/cb/",
                                 "https://a.example/cb/?x=1", "https://a.example/cb/#f", "http://a.example/cb/",
                                 "https://a.example/c%62/", "https://u@a.example/cb/"}) {
    EXPECT_FALSE(is_registered_redirect(other, registered)) << other;
  }
}

TEST(RedirectPolicy, RedirectHost) {
  // The host is returned in lowercase and without its port. Anything that could make two parsers
  // disagree about the address yields nothing: user information, a backslash, escapes, dot
  // segments or a doubled slash. Queries, fragments, localhost and IP literals are excluded as
  // well, even though registration accepts some of them.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"https://App.Example.COM/cb", "app.example.com"},
      {"https://app.example.com:8443/cb", "app.example.com"},
      {"https://app.example.com", "app.example.com"},
      {"https://app.example.com:123456/cb", std::nullopt},
      {"https://app.example.com:/cb", std::nullopt},
      {"https://app.example.com:8a/cb", std::nullopt},
      {"https://app.example.com/a/../cb", std::nullopt},
      {"https://app.example.com//cb", std::nullopt},
      {"https://app.example.com/cb?x=1", std::nullopt},
      {"https://app.example.com/cb#x", std::nullopt},
      {"https://app.example.com/c%62", std::nullopt},
      {"https://u@app.example.com/cb", std::nullopt},
      {"https://app.example.com\\@evil.example/", std::nullopt},
      {"https://app.example.com/c b", std::nullopt},
      {"http://app.example.com/cb", std::nullopt},
      {"https://localhost/cb", std::nullopt},
      {"https://[::1]/cb", std::nullopt},
  };
  for (const auto& [uri, host] : cases) EXPECT_EQ(redirect_host(uri), host) << uri;
}

TEST(RedirectPolicy, ClientFamilies) {
  // The flag picks the kind of match. With true, names below apps.example match at any depth but
  // apps.example itself does not; with false, only the exact host matches.
  const std::vector<HostPattern> extra{{"apps.example", true}, {"exact.example", false}};
  // The ChatGPT hosts are tied to particular paths, compared with case and without a port or
  // query, and each host has its own set: "/connector/oauth/abc" works on chatgpt.com but not on
  // chat.openai.com. The part after "/connector/oauth/" may not be empty. The Grok hosts match
  // with subdomains, and the rows show other paths and a port accepted. A suffix counts only at a
  // dot, so notgrok.com and xapps.example stay outside.
  const std::pair<std::string_view, int> cases[] = {
      {"https://chatgpt.com/connector_platform_oauth_redirect", chatgpt_family},
      {"https://ChatGPT.com/connector/oauth/abc123", chatgpt_family},
      {"https://chatgpt.com/connector/oauth/", no_family},
      {"https://chatgpt.com/connector_platform_oauth_redirect?x=1", no_family},
      {"https://chatgpt.com:443/connector_platform_oauth_redirect", no_family},
      {"https://chatgpt.com/Connector_platform_oauth_redirect", no_family},
      {"https://chatgpt.com/connector/oauth/../x", no_family},
      {"https://chatgpt.com/other", no_family},
      {"https://chat.openai.com/connector_platform_oauth_redirect", chatgpt_family},
      {"https://chat.openai.com/aip/oauth/callback", chatgpt_family},
      {"https://chat.openai.com/aip/g-123/oauth/callback", chatgpt_family},
      {"https://chat.openai.com/aip/g-123/oauth/callback/", no_family},
      {"https://chat.openai.com/connector/oauth/abc", no_family},
      {"https://grok.com/cb", grok_family},
      {"https://API.Grok.com/cb", grok_family},
      {"https://x.ai/cb", grok_family},
      {"https://console.x.ai:8443/cb", grok_family},
      {"https://notgrok.com/cb", no_family},
      {"http://grok.com/cb", no_family},
      {"https://a.apps.example/cb", extra_host_family},
      {"https://b.a.Apps.example/cb", extra_host_family},
      {"https://apps.example/cb", no_family},
      {"https://xapps.example/cb", no_family},
      {"https://exact.example/cb", extra_host_family},
      {"https://sub.exact.example/cb", no_family},
      {"http://exact.example/cb", no_family},
      {"http://127.0.0.1:8976/cb", no_family},
      {"myapp://cb", no_family},
  };
  for (const auto& [uri, family] : cases) EXPECT_EQ(client_family(uri, extra), family) << uri;
}

}  // namespace
}  // namespace korvane
