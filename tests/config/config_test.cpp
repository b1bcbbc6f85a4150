/*
 * Checks how the relay's settings are read from environment variables: which values are taken,
 * which fall back to a default and which refuse the start with a set message. env_of turns a map
 * into the lookup that read_config takes, so a test states its variables in place. config_of and
 * error_of run read_config over such a map and return the one outcome the test expects, recording
 * a failure when the other one comes. The parsers of seconds and days and the two functions that
 * prepare text for messages are also called directly, with tables of cases.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <map>

namespace korvane {
namespace {

// The returned lookup owns the map, so it stays usable after this call ends. A name missing from
// the map gives nullopt, while a name mapped to "" gives an empty string; tests that treat empty
// as unset rely on that difference reaching read_config. The std::less<> comparator lets find take
// the string_view as it is.
EnvLookup env_of(std::map<std::string, std::string, std::less<>> variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

// A refused configuration is recorded as a failure together with its diagnostic, and a default
// Config is returned, so the caller's remaining expectations still run. A bare call is therefore
// already a check that the variables are accepted.
Config config_of(std::map<std::string, std::string, std::less<>> variables) {
  auto read = read_config(env_of(std::move(variables)));
  if (!read.ok()) {
    ADD_FAILURE() << read.error().diagnostic;
    return Config{};
  }
  // Moving `read` first selects the rvalue overload of value(), so the Config is moved out of the
  // result instead of copied.
  return std::move(read).value();
}

// EXPECT_FALSE does not end the function, so ok() is asked again before error(): reading the error
// of a successful result would throw from std::get. An unexpected success gives "", which then
// also fails the caller's comparison.
std::string error_of(std::map<std::string, std::string, std::less<>> variables) {
  auto read = read_config(env_of(std::move(variables)));
  EXPECT_FALSE(read.ok());
  return read.ok() ? "" : read.error().diagnostic;
}

// Slashes are taken off the end until none is left, so "///" becomes the empty string, while a
// slash inside the address stays ("/a/" keeps "/a"). An empty base address that is set is
// accepted; only a missing variable is refused, as RefusedStartsHaveTheirQuotedMessages shows.
TEST(ReadConfig, BaseAddressLosesEveryTrailingSlash) {
  EXPECT_EQ(config_of({{"KORVANE_RELAY_BASE_URL", "https://relay.example///"}}).base_url, "https://relay.example");
  EXPECT_EQ(config_of({{"KORVANE_RELAY_BASE_URL", ""}}).base_url, "");
  EXPECT_EQ(config_of({{"KORVANE_RELAY_BASE_URL", "///"}}).base_url, "");
  EXPECT_EQ(config_of({{"KORVANE_RELAY_BASE_URL", "https://r.example/a/"}}).base_url, "https://r.example/a");
}

// "x" is enough to get past the required base address, because its form is not checked at this
// point. Other tests use it the same way, to reach the setting they are about.
TEST(ReadConfig, BindDefaultsToLoopback) {
  EXPECT_EQ(config_of({{"KORVANE_RELAY_BASE_URL", "x"}}).bind, "127.0.0.1:8791");
  EXPECT_EQ(config_of({{"KORVANE_RELAY_BASE_URL", "x"}, {"KORVANE_RELAY_HTTP_BIND", "[::1]:9"}}).bind, "[::1]:9");
}

TEST(ReadConfig, ConnectAndLiveAddressesNeedAnExactWebScheme) {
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
  // Both fields are checked in each case, so a value that ended up in the other field would show
  // as well.
  for (const auto& c : cases) {
    const Config config = config_of({{"KORVANE_RELAY_BASE_URL", "x"}, {std::string(c.variable), c.value}});
    EXPECT_EQ(config.connect_url, c.connect) << c.variable << "=" << c.value;
    EXPECT_EQ(config.live_url, c.live) << c.variable << "=" << c.value;
  }
}

TEST(ReadConfig, RefusedStartsHaveTheirQuotedMessages) {
  EXPECT_EQ(error_of({}),
            "\"KORVANE_RELAY_BASE_URL must be set (e.g. https://relay.korvane.app); every OAuth discovery "
            "document and redirect this relay issues is built from it\"");
  EXPECT_EQ(error_of({{"KORVANE_RELAY_BASE_URL", "x"}, {"KORVANE_RELAY_API_BASE", "https://api"}}),
            "\"set both KORVANE_RELAY_API_BASE and KORVANE_RELAY_SERVICE_SECRET, or neither\"");
  EXPECT_EQ(error_of({{"KORVANE_RELAY_BASE_URL", "x"}, {"KORVANE_RELAY_SERVICE_SECRET", "s"}}),
            "\"set both KORVANE_RELAY_API_BASE and KORVANE_RELAY_SERVICE_SECRET, or neither\"");
  // Both halves of the pair are present here, so the start is refused for a different reason than
  // in the two cases above. Only the beginning of the message and the name "relay-api" are pinned,
  // which leaves the rest of the wording free to change.
  const std::string both = error_of(
      {{"KORVANE_RELAY_BASE_URL", "x"}, {"KORVANE_RELAY_API_BASE", "a"}, {"KORVANE_RELAY_SERVICE_SECRET", "s"}});
  EXPECT_TRUE(both.starts_with("\"this build has no account mode; ")) << both;
  EXPECT_NE(both.find("relay-api"), std::string::npos);
}

// The first two calls need no expectation around them, since config_of records a failure if the
// start is refused. In the last case the empty address counts as missing, which leaves the secret
// as half of a pair.
TEST(ReadConfig, EmptyAccountVariablesCountAsUnset) {
  config_of({{"KORVANE_RELAY_BASE_URL", "x"}, {"KORVANE_RELAY_API_BASE", ""}});
  config_of({{"KORVANE_RELAY_BASE_URL", "x"}, {"KORVANE_RELAY_API_BASE", ""}, {"KORVANE_RELAY_SERVICE_SECRET", ""}});
  EXPECT_EQ(
      error_of({{"KORVANE_RELAY_BASE_URL", "x"}, {"KORVANE_RELAY_API_BASE", ""}, {"KORVANE_RELAY_SERVICE_SECRET", "s"}}),
      "\"set both KORVANE_RELAY_API_BASE and KORVANE_RELAY_SERVICE_SECRET, or neither\"");
}

TEST(ReadConfig, MetadataDocumentsFromLoopbackOnlyForARelayOnLoopback) {
  const struct {
    std::string_view base_url;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:8791", true},  {"http://localhost:8791/", true}, {"http://[::1]:8791", true},
      {"http://127.9.9.9", true},       {"https://relay.example", false}, {"http://10.0.0.1:8791", false},
      {"http://127.0.0.1.example", false}, {"x", false},
  };
  for (const auto& c : cases) {
    const std::map<std::string, std::string, std::less<>> variables{
        {"KORVANE_RELAY_BASE_URL", std::string(c.base_url)}, {"KORVANE_RELAY_CIMD_ALLOW_LOOPBACK", "1"}};
    if (c.allowed) {
      EXPECT_TRUE(config_of(variables).documents_from_loopback) << c.base_url;
    } else {
      EXPECT_TRUE(error_of(variables).starts_with("\"KORVANE_RELAY_CIMD_ALLOW_LOOPBACK=1 is only for a relay whose "))
          << c.base_url;
    }
  }
  // Only "1" turns the switch on. "yes" leaves it off and does not refuse the start, although this
  // base address is not on loopback. The CA file is taken whether the switch is on or not.
  const Config plain = config_of({{"KORVANE_RELAY_BASE_URL", "https://relay.example"},
                                  {"KORVANE_RELAY_CIMD_ALLOW_LOOPBACK", "yes"},
                                  {"KORVANE_RELAY_CIMD_CA_FILE", "/etc/extra-ca.pem"}});
  EXPECT_FALSE(plain.documents_from_loopback);
  EXPECT_EQ(plain.document_ca_file, "/etc/extra-ca.pem");
}

// The whole text must be digits after at most one plus sign, and zero counts as unusable. The two
// long values lie on either side of the 64-bit limit: 18446744073709551615 is 2^64 - 1, still
// parses and is cut to the largest count that seconds can hold, while one more does not parse and
// gives 60.
TEST(ParseFlushSecs, WholeSecondsOrSixty) {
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

// Too large and unreadable are treated differently. 36501 parses and is cut to the cap of 100 *
// 365 = 36500 days, but a number beyond 64 bits does not parse and gives the default of 7 that the
// caller passes in.
TEST(ParseRetentionDays, WholeDaysUpToACenturyAndTheDefaultForAnythingElse) {
  const std::pair<std::optional<std::string>, std::chrono::days::rep> cases[] = {
      {std::nullopt, 7}, {"30", 30}, {"+30", 30}, {"1", 1},       {"0", 7},
      {"", 7},           {"-3", 7},  {"30d", 7},  {"36500", 36'500}, {"36501", 36'500},
      {"18446744073709551616", 7},
  };
  for (const auto& [value, days] : cases) {
    EXPECT_EQ(parse_retention_days(value, std::chrono::days(7)).count(), days) << value.value_or("(unset)");
  }
}

// The same pattern with a cap of 3600: 3601 becomes 3600, while "10s" or a number beyond 64 bits
// gives 35.
TEST(ParseDrainSecs, WholeSecondsUpToAnHourAndThirtyFiveForAnythingElse) {
  const std::pair<std::optional<std::string>, long> cases[] = {
      {std::nullopt, 35}, {"10", 10},  {"+10", 10},   {"1", 1},         {"0", 35},
      {"", 35},           {"-5", 35},  {"10s", 35},   {"3600", 3600},   {"3601", 3600},
      {"18446744073709551616", 35},
  };
  for (const auto& [value, seconds] : cases) {
    EXPECT_EQ(parse_drain_secs(value).count(), seconds) << value.value_or("(unset)");
  }
  // Goes through read_config, to show that the variable reaches the parser and its result reaches
  // drain_limit.
  EXPECT_EQ(config_of({{"KORVANE_RELAY_BASE_URL", "https://r.example"}, {"KORVANE_RELAY_DRAIN_SECS", "12"}})
                .drain_limit,
            std::chrono::seconds(12));
}

// The two retentions have different defaults, 180 and 400 days, and are set to different values,
// so swapping their variables would fail the test.
TEST(ReadConfig, RetentionsHaveTheirDefaultsAndTheirVariables) {
  const Config defaults = config_of({{"KORVANE_RELAY_BASE_URL", "https://r.example"}});
  EXPECT_EQ(defaults.device_retention, std::chrono::days(180));
  EXPECT_EQ(defaults.usage_retention, std::chrono::days(400));
  const Config set = config_of({{"KORVANE_RELAY_BASE_URL", "https://r.example"},
                                {"KORVANE_RELAY_DEVICE_RETENTION_DAYS", "30"},
                                {"KORVANE_RELAY_USAGE_RETENTION_DAYS", "90"}});
  EXPECT_EQ(set.device_retention, std::chrono::days(30));
  EXPECT_EQ(set.usage_retention, std::chrono::days(90));
}

// Exactly the 32 bytes that the message below asks for; a case there shows that 31 are refused.
// The parentheses matter: with braces this would be a string of two characters.
const std::string cluster_secret(32, 's');
const std::string postgres_uri = "postgresql://relay@db.internal/korvane";

// The hop listener may be bound to port 0. The hop address may hold a bracketed IPv6 host and
// loses its trailing slash, and choosing PostgreSQL leaves the SQLite path unset.
TEST(ReadConfig, PostgresRecordsTakeTheClusterSettings) {
  const Config config = config_of({{"KORVANE_RELAY_BASE_URL", "https://r.example"},
                                   {"KORVANE_RELAY_STORE", postgres_uri},
                                   {"KORVANE_RELAY_CLUSTER_SECRET", cluster_secret},
                                   {"KORVANE_RELAY_HOP_BIND", "10.0.0.5:0"},
                                   {"KORVANE_RELAY_HOP_URL", "http://[fd00::5]:8792/"}});
  ASSERT_TRUE(config.cluster);
  EXPECT_EQ(config.cluster->postgres_uri, postgres_uri);
  EXPECT_EQ(config.cluster->secret, cluster_secret);
  EXPECT_EQ(config.cluster->hop_bind, "10.0.0.5:0");
  EXPECT_EQ(config.cluster->hop_url, "http://[fd00::5]:8792");
  EXPECT_FALSE(config.sqlite_path);
  EXPECT_FALSE(config_of({{"KORVANE_RELAY_BASE_URL", "https://r.example"},
                          {"KORVANE_RELAY_STORE", "postgres://db/k"},
                          {"KORVANE_RELAY_CLUSTER_SECRET", cluster_secret},
                          {"KORVANE_RELAY_HOP_BIND", "127.0.0.1:8792"}})
                   .cluster->hop_url);
}

// Each case starts from the complete settings and overrides one or two of them, so the refusal
// comes from that change alone. Setting a variable to "" stands for leaving it out.
TEST(ReadConfig, ClusterSettingsThatDoNotFitRefuseToStart) {
  using Variables = std::map<std::string, std::string, std::less<>>;
  const Variables complete{{"KORVANE_RELAY_BASE_URL", "https://r.example"},
                           {"KORVANE_RELAY_STORE", postgres_uri},
                           {"KORVANE_RELAY_CLUSTER_SECRET", cluster_secret},
                           {"KORVANE_RELAY_HOP_BIND", "127.0.0.1:0"}};
  const std::string short_secret =
      "\"KORVANE_RELAY_CLUSTER_SECRET must be set to at least 32 bytes, the same for every relay of this address, "
      "when the records are in PostgreSQL\"";
  const std::string no_hop_bind =
      "\"KORVANE_RELAY_HOP_BIND must be set (host:port of this relay's private listener for the other relays) when "
      "the records are in PostgreSQL\"";
  const auto bad_hop_url = [](std::string_view url) {
    return "\"KORVANE_RELAY_HOP_URL must be http://HOST:PORT, how the other relays reach this relay's hop listener, "
           "not " + std::string(url) + "\"";
  };
  // Names the variable that makes no sense without a shared store. With both the secret and the
  // hop listener set, the secret is the one named; the hop listener is named once the secret is
  // emptied too.
  const auto without_store = [](std::string_view name) {
    return "\"" + std::string(name) +
           " is for relays that share their records in PostgreSQL; set KORVANE_RELAY_STORE=postgresql://… with it, "
           "or unset it\"";
  };
  // The last case also shows that a refused store address is repeated in the message with its
  // password hidden.
  const struct {
    Variables changes;
    std::string error;
  } cases[] = {
      {{{"KORVANE_RELAY_CLUSTER_SECRET", ""}}, short_secret},
      {{{"KORVANE_RELAY_CLUSTER_SECRET", std::string(31, 's')}}, short_secret},
      {{{"KORVANE_RELAY_HOP_BIND", ""}}, no_hop_bind},
      {{{"KORVANE_RELAY_HOP_URL", "https://10.0.0.5:8792"}}, bad_hop_url("https://10.0.0.5:8792")},
      {{{"KORVANE_RELAY_HOP_URL", "http://10.0.0.5"}}, bad_hop_url("http://10.0.0.5")},
      {{{"KORVANE_RELAY_HOP_URL", "http://10.0.0.5:87a"}}, bad_hop_url("http://10.0.0.5:87a")},
      {{{"KORVANE_RELAY_HOP_URL", "http://10.0.0.5:8792/hop"}}, bad_hop_url("http://10.0.0.5:8792/hop")},
      {{{"KORVANE_RELAY_STORE", ""}}, without_store("KORVANE_RELAY_CLUSTER_SECRET")},
      {{{"KORVANE_RELAY_STORE", ""}, {"KORVANE_RELAY_CLUSTER_SECRET", ""}}, without_store("KORVANE_RELAY_HOP_BIND")},
      {{{"KORVANE_RELAY_STORE", "mysql://relay:hunter2@db/k"}},
       "\"KORVANE_RELAY_STORE must be empty (records in memory), sqlite:PATH (records in the SQLite database at PATH) "
       "or postgresql://… (records in PostgreSQL, shared by several relays), not mysql://relay:***@db/k\""},
  };
  for (const auto& c : cases) {
    Variables variables = complete;
    // Assigning through the index replaces a setting already in `complete` and adds one that is
    // not, such as KORVANE_RELAY_HOP_URL; insert would leave the existing values as they were.
    for (const auto& [name, value] : c.changes) variables[name] = value;
    EXPECT_EQ(error_of(variables), c.error);
  }
}

// A password can stand before the "@" or in the query's password parameter, and both become "***"
// while the user name stays readable. The colon in "db:5432" comes before a port, not a password,
// so an address without "@" is left as it is.
TEST(UriForLog, HidesPasswordsWhereverTheyAreWritten) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"postgresql://relay:hunter2@db/k", "postgresql://relay:***@db/k"},
      {"postgresql://relay@db/k", "postgresql://relay@db/k"},
      {"postgresql:///k?host=/run/pg&password=hunter2&user=r", "postgresql:///k?host=/run/pg&password=***&user=r"},
      {"postgresql://db:5432/k", "postgresql://db:5432/k"},
  };
  for (const auto& [uri, shown] : cases) EXPECT_EQ(uri_for_log(uri), shown);
}

TEST(QuoteForDiagnostic, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quote_for_diagnostic("a \"b\" \\ c\n\x01"), "\"a \\\"b\\\" \\\\ c\\n\\u{1}\"");
}

}  // namespace
}  // namespace korvane
