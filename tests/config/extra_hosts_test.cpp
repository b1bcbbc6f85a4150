/*
 * Checks which names count as hostnames and how a comma-separated list of extra redirect hosts
 * becomes patterns, warnings and a one-line description. Both tests run over tables and print the
 * input of a case that fails.
 */
#include "config/extra_hosts.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(IsHostname, AcceptsDottedDnsNamesOnly) {
  // The longest label DNS allows; the case with one more "a" has 64 and is refused.
  const std::string label63(63, 'a');
  const std::pair<std::string, bool> cases[] = {
      {"example.com", true},
      {"a.b", true},
      {"127.0.0.1", true},
      {"xn--bcher-kva.example", true},
      {"Example.COM", true},
      {label63 + ".com", true},
      {label63 + "a.com", false},
      {"localhost", false},
      {"example.com.", false},
      {".example.com", false},
      {"a..b", false},
      {"-a.com", false},
      {"a-.com", false},
      {"a_b.com", false},
      {"*.example.com", false},
      {"", false},
      {std::string(250, 'a') + ".com", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_hostname(text), expected) << text;

  std::string longest;
  // 63 times "abc." is 252 bytes, and the final "a" makes 253. Adding "b" leaves every label
  // valid, so only the total length can refuse it.
  for (int i = 0; i < 63; ++i) longest += "abc.";
  longest += "a";  // 253 bytes
  ASSERT_EQ(longest.size(), 253u);
  EXPECT_TRUE(is_hostname(longest));
  EXPECT_FALSE(is_hostname(longest + "b"));
}

// Hosts are trimmed and lower-cased, blank entries are skipped without a warning and duplicates
// stay. A pattern's flag marks a wildcard, stored without its "*.". Warnings give an entry's
// length instead of its text: "*.Apps.Example" is reported as 14 characters.
TEST(ParseExtraHosts, EntriesWarningsAndDescription) {
  const struct {
    std::string_view text;
    bool wildcards;
    std::vector<HostPattern> patterns;
    std::vector<std::string> warnings;
    std::string_view description;
  } cases[] = {
      {"", false, {}, {}, "none"},
      {"  App.Example.COM , ,b.example,b.example", false,
       {{"app.example.com", false}, {"b.example", false}, {"b.example", false}}, {},
       "app.example.com, b.example, b.example"},
      {"*.Apps.Example", false, {},
       {"refusing KORVANE_RELAY_EXTRA_REDIRECT_HOSTS wildcard entry of 14 characters: set "
        "KORVANE_RELAY_ALLOW_WILDCARD_HOSTS=1 to allow wildcards"},
       "none"},
      {"*.Apps.Example", true, {{"apps.example", true}}, {}, "*.apps.example"},
      {"localhost,*.,a_b.example,*", true, {},
       {"ignoring KORVANE_RELAY_EXTRA_REDIRECT_HOSTS entry of 9 characters: not an exact host or *.suffix",
        "ignoring KORVANE_RELAY_EXTRA_REDIRECT_HOSTS entry of 2 characters: not an exact host or *.suffix",
        "ignoring KORVANE_RELAY_EXTRA_REDIRECT_HOSTS entry of 11 characters: not an exact host or *.suffix",
        "ignoring KORVANE_RELAY_EXTRA_REDIRECT_HOSTS entry of 1 characters: not an exact host or *.suffix"},
       "none"},
  };
  for (const auto& c : cases) {
    const ParsedHosts parsed = parse_extra_hosts(c.text, c.wildcards);
    EXPECT_EQ(parsed.patterns, c.patterns) << c.text;
    EXPECT_EQ(parsed.warnings, c.warnings) << c.text;
    EXPECT_EQ(describe_extra_hosts(parsed.patterns), c.description) << c.text;
  }
}

}  // namespace
}  // namespace korvane
