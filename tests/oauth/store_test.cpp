/*
 * Exercises the in-memory OAuth store along the path a connection takes. A device creates a
 * pairing code, authorize trades it for an authorization code, token trades that for an access
 * token, and introspect turns the token into a grant. Pairing and authorization codes are used up
 * on the way, and entries expire by the state's own clock, which the tests move forward instead of
 * waiting. Client registrations sit beside this path in a table of limited size, where next_tick
 * supplies the order for eviction.
 */
#include "oauth/store.hpp"

#include "util/base64url.hpp"
#include "util/crypto.hpp"
#include "util/ulid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace korvane {
namespace {

using std::chrono::seconds;

const DeviceIdent device{"dev-1", "dev-1", "Your computer"};
// The redirect decides which family a client is counted in. This one belongs to the ChatGPT
// family, while the loopback address below belongs to none.
const std::string chatgpt_redirect = "https://chatgpt.com/connector_platform_oauth_redirect";
const std::string loopback_redirect = "http://127.0.0.1:9/cb";

// Builds the S256 challenge of PKCE: the raw digest, not its hex text, is encoded as unpadded
// base64url, so 32 bytes become 43 characters.
std::string challenge_for(std::string_view verifier) { return base64url_encode(sha256(verifier)); }

// Takes the store's mutex itself, so a caller must not already hold it. The count includes entries
// that have expired but have not been removed yet.
std::size_t pairings_kept(const RelayState& state) {
  std::lock_guard lock(state.backend->mem.mutex);
  return state.backend->mem.pairings.size();
}

std::size_t codes_kept(const RelayState& state) {
  std::lock_guard lock(state.backend->mem.mutex);
  return state.backend->mem.codes.size();
}

// Checks length and alphabet only. It does not test whether the leading timestamp is plausible.
bool is_ulid_text(std::string_view text) {
  return text.size() == 26 && text.find_first_not_of(crockford_alphabet) == std::string_view::npos;
}

TEST(PairingCodes, FormatAndNormalisation) {
  const std::string code = generate_pairing_code();
  // 11 is two groups of five characters and the dash at index 5.
  ASSERT_EQ(code.size(), 11u);
  EXPECT_EQ(code[5], '-');
  EXPECT_EQ(normalize_pairing_code(code).find_first_not_of(crockford_alphabet), std::string::npos);

  // Normalising uppercases ASCII letters and drops everything that is not a letter or digit,
  // including the bytes of "é". It does not map lookalikes, so "O" stays apart from "0" and "I"
  // and "L" from "1".
  const std::pair<std::string_view, std::string_view> typed[] = {
      {"ABCDE-FGHJK", "ABCDEFGHJK"}, {"abcde-fghjk", "ABCDEFGHJK"}, {" abcde fghjk ", "ABCDEFGHJK"},
      {"ABCDEFGHJK", "ABCDEFGHJK"},  {"O0-Il1", "O0IL1"},            {"é-ß", ""},
  };
  for (const auto& [input, key] : typed) EXPECT_EQ(normalize_pairing_code(input), key) << input;
}

TEST(Clients, RegistrationAndLookup) {
  const RelayState state = memory("");
  // A missing name and an empty one differ: nullopt becomes "MCP client", while "" is stored as it
  // is. Repeated redirects are kept, not merged.
  const std::string first = register_client(state, std::nullopt, {loopback_redirect, loopback_redirect});
  const std::string second = register_client(state, std::string(150, 'n'), {loopback_redirect});
  const std::string third = register_client(state, std::string(""), {loopback_redirect});
  EXPECT_NE(first, second);
  EXPECT_TRUE(is_ulid_text(first));

  EXPECT_EQ(client(state, first)->client_name, "MCP client");
  EXPECT_EQ(client(state, first)->redirect_uris, (std::vector<std::string>{loopback_redirect, loopback_redirect}));
  EXPECT_EQ(client(state, second)->client_name, std::string(100, 'n'));
  EXPECT_EQ(client(state, third)->client_name, "");
  EXPECT_FALSE(client(state, "unknown"));
  // Ids are looked up exactly, without trimming.
  EXPECT_FALSE(client(state, first + " "));
}

TEST(Clients, NamesAreCutByCharactersNotBytes) {
  const RelayState state = memory("");
  std::string name;
  for (int i = 0; i < 120; ++i) name += "\xC3\xA9";  // é, two bytes each
  const std::string id = register_client(state, name, {loopback_redirect});
  // 120 characters take 240 bytes here. Cutting at 100 characters leaves 200 bytes, whereas
  // cutting at 100 bytes would leave only 50 characters.
  EXPECT_EQ(client(state, id)->client_name.size(), 200u);
}

TEST(Clients, AFullFamilyEvictsItsLeastRecentlyUsed) {
  const RelayState state = memory("");
  // Older clients of another family must survive the eviction within the ChatGPT family.
  const std::string other_family = register_client(state, std::nullopt, {loopback_redirect});
  std::vector<std::string> chatgpt;
  // Fills the family exactly to its limit, so nothing has been evicted yet and the next
  // registration must push one out.
  for (std::size_t i = 0; i < clients_per_family; ++i) {
    chatgpt.push_back(register_client(state, std::nullopt, {chatgpt_redirect}));
  }
  ASSERT_TRUE(client(state, chatgpt.front()));  // looking it up protects it like a registration
  register_client(state, std::nullopt, {chatgpt_redirect});

  EXPECT_TRUE(client(state, other_family));
  EXPECT_TRUE(client(state, chatgpt.front()));
  // The lookup above made the first client recent, which leaves the second as the oldest of its
  // family. The lookups here refresh clients too, but no registration follows that they could
  // affect.
  EXPECT_FALSE(client(state, chatgpt[1]));
  EXPECT_TRUE(client(state, chatgpt[2]));
  std::lock_guard lock(state.backend->mem.mutex);
  // The full family lost one client and gained one, and the client of the other family makes the
  // extra 1.
  EXPECT_EQ(state.backend->mem.clients.size(), clients_per_family + 1);
}

TEST(Clients, TheWholeTableIsCapped) {
  const RelayState state = memory("");
  {
    // 5,000 clients spread over the four families, none of them full; "m0" is the oldest.
    const std::uint8_t families[] = {0, 1, 2, 255};
    // The entries are written straight into the table, so register_client's limits do not act
    // while it is filled. The enclosing block releases the lock before the calls below, which use
    // the same table.
    std::lock_guard lock(state.backend->mem.mutex);
    for (std::size_t i = 0; i < clients_in_all; ++i) {
      state.backend->mem.clients.emplace("m" + std::to_string(i),
                                         MemClient{"n", {loopback_redirect}, next_tick(), families[i % 4]});
    }
  }
  // No family is full, so only the overall cap can cause this eviction, and it removes the oldest
  // client of the whole table.
  register_client(state, std::nullopt, {loopback_redirect});
  EXPECT_FALSE(client(state, "m0"));
  EXPECT_TRUE(client(state, "m1"));
  std::lock_guard lock(state.backend->mem.mutex);
  EXPECT_EQ(state.backend->mem.clients.size(), clients_in_all);
}

TEST(Pairings, RedeemedOnceAndNotAfterExpiry) {
  const RelayState state = memory("");
  const std::string code = create_pairing(state, device);
  const std::string other = create_pairing(state, device);
  EXPECT_NE(code, other);

  const auto issued = authorize(state, code, "client", loopback_redirect, "challenge");
  ASSERT_TRUE(issued);
  EXPECT_TRUE(is_ulid_text(*issued));
  // The code was removed when it was first redeemed, so repeating the same request fails. The
  // device's other code is unaffected.
  EXPECT_FALSE(authorize(state, code, "client", loopback_redirect, "challenge"));
  EXPECT_TRUE(authorize(state, other, "client", loopback_redirect, "challenge"));

  const std::string late = create_pairing(state, device);
  state.clock->advance(pairing_lifetime);  // expiry equal to now counts as expired
  EXPECT_FALSE(authorize(state, late, "client", loopback_redirect, "challenge"));
  const std::string fresh = create_pairing(state, device);
  EXPECT_TRUE(authorize(state, fresh, "client", loopback_redirect, "challenge"));
  // The redeemed codes are gone, and so is the late one that expired without being redeemed.
  EXPECT_EQ(pairings_kept(state), 0u);
}

TEST(Pairings, ExpiredCodesDoNotPileUp) {
  const RelayState state = memory("");
  for (int i = 0; i < 100'000; ++i) create_pairing(state, device);
  // The clock has not moved, so no code has expired and all of them must still be there, even in
  // this number.
  EXPECT_EQ(pairings_kept(state), 100'000u);
  // Waiting for the lifetime alone would not be enough, because the sweep runs at intervals.
  // Adding one interval makes it due, and the next create_pairing removes the expired codes before
  // the count is taken.
  state.clock->advance(pairing_lifetime + expired_credential_sweep_interval);
  const std::string live = create_pairing(state, device);
  EXPECT_EQ(pairings_kept(state), 1u);
  EXPECT_TRUE(authorize(state, live, "client", loopback_redirect, "challenge"));
}

TEST(AuthorizationCodes, ExpiredCodesDoNotPileUp) {
  const RelayState state = memory("");
  // Each round redeems its pairing at once, so only authorization codes build up.
  for (int i = 0; i < 1'000; ++i) authorize(state, create_pairing(state, device), "c", loopback_redirect, "x");
  EXPECT_EQ(codes_kept(state), 1'000u);
  state.clock->advance(pairing_lifetime + expired_credential_sweep_interval);
  authorize(state, create_pairing(state, device), "c", loopback_redirect, "x");
  EXPECT_EQ(codes_kept(state), 1u);
}

// Fixture with a fresh store for each test. The client id is never registered, which authorize and
// token accept.
class TokenExchange : public ::testing::Test {
 protected:
  // Walks through pairing and approval to get a code bound to the fixture's client, redirect and
  // challenge. Dereferencing the result is fine because the pairing was created just before and
  // the clock has not moved.
  std::string new_code() {
    return *authorize(state_, create_pairing(state_, device), client_id_, loopback_redirect, challenge_for(verifier_));
  }

  // The client id and redirect are pointers so that a test can pass null for a parameter the
  // request left out.
  std::variant<IssuedToken, TokenRefusal> exchange(std::string_view code, const std::string* client_id,
                                                   const std::string* redirect, std::string_view verifier) {
    return token(state_, code, client_id, redirect, verifier);
  }

  const RelayState state_ = memory("");
  const std::string client_id_ = "01JCLIENT00000000000000000";
  const std::string redirect_ = loopback_redirect;
  const std::string verifier_ = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
};

TEST_F(TokenExchange, IssuesAnApprovedFullAccessGrant) {
  const auto answer = exchange(new_code(), &client_id_, &redirect_, verifier_);
  ASSERT_TRUE(std::holds_alternative<IssuedToken>(answer));
  const std::string& access_token = std::get<IssuedToken>(answer).access_token;
  // 31 is the five-character prefix and a 26-character ULID, which is why the check below starts
  // at 5.
  EXPECT_EQ(access_token.size(), 31u);
  EXPECT_TRUE(access_token.starts_with(access_token_prefix));
  EXPECT_TRUE(is_ulid_text(std::string_view(access_token).substr(5)));

  const auto grant = introspect(state_, access_token);
  ASSERT_TRUE(grant);
  EXPECT_TRUE(is_ulid_text(grant->connection));
  EXPECT_EQ(grant->account, "dev-1");
  EXPECT_EQ(grant->device_id, "dev-1");
  EXPECT_EQ(grant->device_name, "Your computer");
  // This is the default name, used because the store has no client under this id.
  EXPECT_EQ(grant->client_name, "MCP client");
  EXPECT_TRUE(grant->scope.partitions.empty());
  EXPECT_FALSE(grant->scope.read_only);
  // Redeeming the pairing code already counts as approval, so the grant needs no further step. It
  // is not live, since no device has connected in this test.
  EXPECT_TRUE(grant->approved);
  EXPECT_FALSE(grant->live);
  EXPECT_FALSE(grant->blocked);

  std::lock_guard lock(state_.backend->mem.mutex);
  EXPECT_EQ(state_.backend->mem.tokens.count(sha256(access_token)), 1u);  // kept only by its digest
}

TEST_F(TokenExchange, EveryRefusalConsumesTheCode) {
  const std::string wrong_client = "other";
  const std::string wrong_redirect = loopback_redirect + "/";
  // A wrong or absent client id or redirect gives invalid_grant, and only a verifier that fails
  // the hash check gives verifier_mismatch. The last row sends the challenge itself as verifier,
  // which would pass if the two were compared without hashing.
  const struct {
    const std::string* client_id;
    const std::string* redirect;
    std::string verifier;
    TokenRefusal refusal;
  } cases[] = {
      {nullptr, &redirect_, verifier_, TokenRefusal::invalid_grant},
      {&wrong_client, &redirect_, verifier_, TokenRefusal::invalid_grant},
      {&client_id_, nullptr, verifier_, TokenRefusal::invalid_grant},
      {&client_id_, &wrong_redirect, verifier_, TokenRefusal::invalid_grant},
      {&client_id_, &redirect_, "wrong", TokenRefusal::verifier_mismatch},
      {&client_id_, &redirect_, "", TokenRefusal::verifier_mismatch},
      {&client_id_, &redirect_, challenge_for(verifier_), TokenRefusal::verifier_mismatch},
  };
  for (const auto& c : cases) {
    const std::string code = new_code();
    const auto refused = exchange(code, c.client_id, c.redirect, c.verifier);
    ASSERT_TRUE(std::holds_alternative<TokenRefusal>(refused));
    EXPECT_EQ(std::get<TokenRefusal>(refused), c.refusal);
    // The retry has every value right, so its refusal can only mean that the first, failed attempt
    // used up the code. This leaves just one guess per code.
    const auto retried = exchange(code, &client_id_, &redirect_, verifier_);
    ASSERT_TRUE(std::holds_alternative<TokenRefusal>(retried));
    EXPECT_EQ(std::get<TokenRefusal>(retried), TokenRefusal::invalid_grant);
  }
}

TEST_F(TokenExchange, CodesAndTokensExpireAtTheirInstant) {
  const std::string code = new_code();
  // The clock stands exactly at the expiry instant, which already counts as expired. The same
  // holds for the token below: valid one second before its lifetime ends, refused at the end.
  state_.clock->advance(authorization_code_lifetime);
  EXPECT_TRUE(std::holds_alternative<TokenRefusal>(exchange(code, &client_id_, &redirect_, verifier_)));

  // The new code starts its lifetime at the advanced time, so the earlier jump does not shorten
  // it.
  const auto answer = exchange(new_code(), &client_id_, &redirect_, verifier_);
  const std::string access_token = std::get<IssuedToken>(answer).access_token;
  state_.clock->advance(access_token_lifetime - seconds(1));
  EXPECT_TRUE(introspect(state_, access_token));
  state_.clock->advance(seconds(1));
  EXPECT_FALSE(introspect(state_, access_token));
  EXPECT_FALSE(introspect(state_, "kvat_unknown"));
}

TEST_F(TokenExchange, ChallengesThatAreNotUnpaddedBase64urlNeverMatch) {
  const std::string padded = challenge_for(verifier_) + "=";
  // Puts the two characters in which standard base64 differs from base64url at the front and keeps
  // the length at 43.
  std::string standard_alphabet = "+/" + challenge_for(verifier_).substr(2);
  for (const std::string& challenge : {padded, standard_alphabet}) {
    // authorize accepts the malformed challenge and issues a code. The mismatch shows only at the
    // exchange, where the computed challenge never contains "=", "+" or "/".
    const auto code = authorize(state_, create_pairing(state_, device), client_id_, redirect_, challenge);
    EXPECT_TRUE(std::holds_alternative<TokenRefusal>(exchange(*code, &client_id_, &redirect_, verifier_)));
  }
}

TEST(Tokens, ARestartForgetsThem) {
  const RelayState before = memory("");
  const std::string challenge = challenge_for("v");
  const std::string id = "c";
  const std::string redirect = loopback_redirect;
  const auto code = authorize(before, create_pairing(before, device), id, redirect, challenge);
  const auto answer = token(before, *code, &id, &redirect, "v");
  const std::string access_token = std::get<IssuedToken>(answer).access_token;
  EXPECT_TRUE(introspect(before, access_token));
  // A new memory("") state plays the part of the restarted relay: it begins with an empty store,
  // so the token is unknown there.
  EXPECT_FALSE(introspect(memory(""), access_token));
}

TEST(NextTick, IsStrictlyIncreasingAcrossThreads) {
  std::vector<std::thread> threads;
  // Sized before any thread starts, so the vectors never move, and each thread appends only to its
  // own and needs no lock.
  std::vector<std::vector<std::uint64_t>> seen(4);
  for (auto& ticks : seen) {
    threads.emplace_back([&ticks] {
      for (int i = 0; i < 1000; ++i) ticks.push_back(next_tick());
    });
  }
  // All threads must finish before their vectors are read. Destroying a thread that is still
  // joinable would also end the program.
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& ticks : seen) {
    // is_sorted lets equal neighbours pass, so duplicates are caught by the set instead: 4 threads
    // with 1,000 ticks each must leave 4,000 distinct values.
    EXPECT_TRUE(std::is_sorted(ticks.begin(), ticks.end()));
    all.insert(ticks.begin(), ticks.end());
  }
  EXPECT_EQ(all.size(), 4000u);
}

}  // namespace
}  // namespace korvane
