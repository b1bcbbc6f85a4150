/*
 * Pins what read_config, parse_flush_secs and quote_for_diagnostic give for chosen inputs. Each
 * configuration test passes a map in place of the process environment: env_of turns it into the
 * lookup that read_config calls, config_of is for maps that must be accepted, and error_of for
 * maps that must be refused. Where the base address is not the subject, the tests set it to "x",
 * because a read without it is refused before anything else can be seen.
 */
#include "store/config.hpp"

#include <gtest/gtest.h>

#include <map>

namespace korvane {
namespace {

// The lambda owns the map, so the lookup stays usable after this function returns. std::less<>
// lets find take the string_view without building a string. A missing name gives nullopt and a
// name set to "" gives an empty string, a difference the tests rely on.
EnvLookup env_of(std::map<std::string, std::string, std::less<>> variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

Config config_of(std::map<std::string, std::string, std::less<>> variables) {
  auto read = read_config(env_of(std::move(variables)));
  if (!read.ok()) {
    // This failure does not stop the test, so a default Config goes back for the caller's own
    // comparison; value() is reached only after a successful read.
    ADD_FAILURE() << read.error().diagnostic;
    return Config{};
  }
  return std::move(read).value();
}

std::string error_of(std::map<std::string, std::string, std::less<>> variables) {
  auto read = read_config(env_of(std::move(variables)));
  // An accepted read fails here, and the empty string returned next does not match the messages
  // the callers expect.
  EXPECT_FALSE(read.ok());
  return read.ok() ? "" : read.error().diagnostic;
}

TEST(ReadConfig, BaseAddressLosesEveryTrailingSlash) {
  EXPECT_EQ(config_of({{"KORVANE_RELAY_BASE_URL", "https://relay.example///"}}).base_url, "https://relay.example");
  // A base address that is empty, or becomes empty once its slashes are gone, is still accepted;
  // only a missing variable is refused.
  EXPECT_EQ(config_of({{"KORVANE_RELAY_BASE_URL", ""}}).base_url, "");
  EXPECT_EQ(config_of({{"KORVANE_RELAY_BASE_URL", "///"}}).base_url, "");
  EXPECT_EQ(config_of({{"KORVANE_RELAY_BASE_URL", "https://r.example/a/"}}).base_url, "https://r.example/a");
}

TEST(ReadConfig, BindDefaultsToLoopback) {
  EXPECT_EQ(config_of({{"KORVANE_RELAY_BASE_URL", "x"}}).bind, "127.0.0.1:8791");
  EXPECT_EQ(config_of({{"KORVANE_RELAY_BASE_URL", "x"}, {"KORVANE_RELAY_HTTP_BIND", "[::1]:9"}}).bind, "[::1]:9");
}

TEST(ReadConfig, ConnectAndLiveAddressesNeedAnExactWebScheme) {
  // Each row sets one variable and names both results, so it also shows that the other address
  // stays unset. The connect address keeps its trailing slash while the live one loses them all.
  // The scheme must match in lower case from the first character, and an address that fails this
  // leaves the field unset without refusing the start.
  const struct {
    std::string_view variable;
    std::string value;
    std::optional<std::string> connect, live;
  } cases[] = {
      {"KORVANE_RELAY_CONNECT_URL", "https://c.example/connect/", "https://c.example/connect/", {}},
      {"KORVANE_RELAY_CONNECT_URL", " http://c.example", {}, {}},
      {"KORVANE_RELAY_CONNECT_URL", "HTTPS://c.example", {}, {}},
      {"KORVANE_RELAY_CONNECT_URL", "ftp://c.example", {}, {}},
      {"KORVANE_RELAY_LIVE_URL", "https://l.example/", {}, "https://l.example"},
      {"KORVANE_RELAY_LIVE_URL", "http://l.example//", {}, "http://l.example"},
      {"KORVANE_RELAY_LIVE_URL", "/", {}, {}},
      {"KORVANE_RELAY_LIVE_URL", "Https://l.example", {}, {}},
  };
  for (const auto& c : cases) {
    const Config config = config_of({{"KORVANE_RELAY_BASE_URL", "x"}, {std::string(c.variable), c.value}});
    EXPECT_EQ(config.connect_url, c.connect) << c.variable << "=" << c.value;
    EXPECT_EQ(config.live_url, c.live) << c.variable << "=" << c.value;
  }
}

TEST(ReadConfig, RefusedStartsHaveTheirQuotedMessages) {
  // The diagnostic arrives already quoted, so the expected texts carry the outer quotes as part of
  // the string.
  EXPECT_EQ(error_of({}),
            "\"KORVANE_RELAY_BASE_URL must be set (e.g. https://relay.korvane.app); every OAuth discovery "
            "document and redirect this relay issues is built from it\"");
  EXPECT_EQ(error_of({{"KORVANE_RELAY_BASE_URL", "x"}, {"KORVANE_RELAY_API_BASE", "https://api"}}),
            "\"set both KORVANE_RELAY_API_BASE and KORVANE_RELAY_SERVICE_SECRET, or neither\"");
  EXPECT_EQ(error_of({{"KORVANE_RELAY_BASE_URL", "x"}, {"KORVANE_RELAY_SERVICE_SECRET", "s"}}),
            "\"set both KORVANE_RELAY_API_BASE and KORVANE_RELAY_SERVICE_SECRET, or neither\"");
  // With both variables set the "or neither" rule is met, and a different refusal follows; only
  // its opening and one word in it are checked.
  const std::string both = error_of(
      {{"KORVANE_RELAY_BASE_URL", "x"}, {"KORVANE_RELAY_API_BASE", "a"}, {"KORVANE_RELAY_SERVICE_SECRET", "s"}});
  EXPECT_TRUE(both.starts_with("\"this build has no account mode; ")) << both;
  EXPECT_NE(both.find("relay-api"), std::string::npos);
}

TEST(ReadConfig, EmptyAccountVariablesCountAsUnset) {
  // These two calls need no expectation of their own, since config_of records a failure if the
  // read is refused.
  config_of({{"KORVANE_RELAY_BASE_URL", "x"}, {"KORVANE_RELAY_API_BASE", ""}});
  config_of({{"KORVANE_RELAY_BASE_URL", "x"}, {"KORVANE_RELAY_API_BASE", ""}, {"KORVANE_RELAY_SERVICE_SECRET", ""}});
  EXPECT_EQ(
      error_of({{"KORVANE_RELAY_BASE_URL", "x"}, {"KORVANE_RELAY_API_BASE", ""}, {"KORVANE_RELAY_SERVICE_SECRET", "s"}}),
      "\"set both KORVANE_RELAY_API_BASE and KORVANE_RELAY_SERVICE_SECRET, or neither\"");
}

TEST(ParseFlushSecs, WholeSecondsOrSixty) {
  // One leading plus is allowed, and anything else that is not purely digits gives 60, as does
  // zero. 18446744073709551615 is the largest unsigned 64-bit number: it still parses and is
  // capped at the longest duration. One more no longer fits and falls back to 60.
  const std::pair<std::optional<std::string>, long> cases[] = {
      {std::nullopt, 60},
      {"30", 30},
      {"+30", 30},
      {"1", 1},
      {"0", 60},
      {"", 60},
      {"+", 60},
      {"-5", 60},
      {"++5", 60},
      {"30s", 60},
      {" 30", 60},
      {"18446744073709551615", std::chrono::seconds::max().count()},
      {"18446744073709551616", 60},
  };
  for (const auto& [value, seconds] : cases) {
    EXPECT_EQ(parse_flush_secs(value).count(), seconds) << value.value_or("(unset)");
  }
}

TEST(QuoteForDiagnostic, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quote_for_diagnostic("a \"b\" \\ c\n\x01"), "\"a \\\"b\\\" \\\\ c\\n\\u{1}\"");
}

}  // namespace
}  // namespace korvane
