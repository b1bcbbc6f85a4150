/*
 * Holds the cases that the record back ends must pass, whichever kinds the suites are instantiated
 * with. Most follow one path: a pairing code is authorized into an authorization code, which is
 * exchanged for an access token, which is then introspected. Time passes in two ways: cases on
 * codes and tokens add to now_, while the retention cases advance clock_. What the back end kept
 * is checked through counts(), stored_code_keys() and texts(), and counted_rows at the end builds
 * those counts for a back end with tables.
 */
#include "records/records_cases.hpp"

#include "support/eventually.hpp"

#include <algorithm>
#include <cctype>

namespace korvane::records_cases {
namespace {

using std::chrono::seconds;

// Family numbers as register_client takes them. Each family has its own cap, so filling one does
// not push out clients of the other.
constexpr std::uint8_t chatgpt = 0;
constexpr std::uint8_t other = 255;

// Checks the shape only: 26 characters, all from the alphabet. An empty text fails on its length.
bool is_ulid_text(std::string_view text) {
  return text.size() == 26 && text.find_first_not_of(crockford_alphabet) == std::string_view::npos;
}

// The steps share one back end and build on each other, so their order matters. Without leave to
// bind, the first leaves dev-1 unbound; once S is bound, T is refused even where new bindings are
// allowed. DEV-1 then binds T as a separate device, since ids are case-sensitive.
TEST_P(Records, DevicesAreBoundToTheirFirstSecretWhenNewBindingsAreAllowed) {
  const struct {
    std::string_view device_id;
    std::string_view secret;
    bool may_bind_new;
    DeviceBinding binding;
  } steps[] = {
      {"dev-1", "S", false, DeviceBinding::not_bound},   {"dev-1", "S", true, DeviceBinding::bound_now},
      {"dev-1", "S", false, DeviceBinding::known},       {"dev-1", "T", true, DeviceBinding::other_secret},
      {"DEV-1", "T", true, DeviceBinding::bound_now},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(await(records().bind_device(std::string(step.device_id), sha256(step.secret), step.may_bind_new)),
              step.binding)
        << step.device_id << " " << step.secret;
  }
}

// A device that has not linked for its retention pairs again as a new one; a link is a use.
TEST_P(Records, DeviceBindingsUnusedForTheirRetentionAreDropped) {
  using std::chrono::days;
  // Device bindings last 180 days here. All three are bound on day 0 and "linked" is used on day
  // 100. The sweep on day 179 finds "idle" one day short of its limit, and "checked early" is used
  // just after it. The sweep on day 181 drops "idle" alone, as "linked" has then been unused for
  // 81 days.
  const Retention retention{days(180), days(400)};
  for (const std::string device_id : {"idle", "linked", "checked early"}) {
    ASSERT_EQ(bind(device_id, "S", true), DeviceBinding::bound_now);
  }
  // A back end with tables writes a use behind the answer that noted it; the sweeps below must find
  // each use written, as they would a moment later. The memory back end notes it at once.
  const bool in_memory = dynamic_cast<MemoryBackend*>(&records()) != nullptr;
  const auto last_use = [&](const std::string& device_id) {
    if (in_memory) return std::vector<std::string>{};
    return opened_->texts("SELECT last_used_ms FROM devices WHERE device_id = '" + device_id + "'");
  };
  // Returns the binding only once the new time of use is in the table. The clock must have moved
  // since the last use: otherwise the same millisecond is written again and the wait sees no
  // change.
  const auto link_again = [&](const std::string& device_id) {
    const auto before = last_use(device_id);
    const DeviceBinding binding = bind(device_id, "S", false);
    EXPECT_TRUE(in_memory || testing::eventually([&] { return last_use(device_id) != before; })) << device_id;
    return binding;
  };
  clock_->advance(days(100));
  ASSERT_EQ(link_again("linked"), DeviceBinding::known);
  clock_->advance(days(79));
  await(records().drop_stale(retention));
  EXPECT_EQ(link_again("checked early"), DeviceBinding::known);

  clock_->advance(days(2));
  await(records().drop_stale(retention));
  // Asked first without leave to bind, which shows the binding is gone without making a new one.
  // Only then can another secret take the id.
  EXPECT_EQ(bind("idle", "S", false), DeviceBinding::not_bound);
  EXPECT_EQ(bind("idle", "T", true), DeviceBinding::bound_now);
  EXPECT_EQ(bind("linked", "T", true), DeviceBinding::other_secret);
  EXPECT_EQ(bind("checked early", "S", false), DeviceBinding::known);
}

TEST_P(DurableRecords, UsageRowsPastTheirRetentionAreDropped) {
  using std::chrono::days;
  // Gives the start of the hour that lay `ago` before now, in seconds since the epoch. Rounding
  // down makes a row up to an hour older, so the kept one is at most 399 days and an hour old,
  // still inside the 400 days.
  const auto hour_of = [&](std::chrono::hours ago) {
    const auto at = std::chrono::floor<std::chrono::hours>(clock_->wall_now() - ago);
    return static_cast<std::uint64_t>(std::chrono::duration_cast<seconds>(at.time_since_epoch()).count());
  };
  const std::uint64_t expired = hour_of(days(400) + std::chrono::hours(2));
  const std::uint64_t kept = hour_of(days(399));
  const auto row = [](std::uint64_t hour) { return UsageRow{.grant_id = "g", .method = "ping", .hour = hour}; };
  await(records().add_usage({row(expired), row(kept)}));
  const std::string hours = "SELECT hour FROM usage ORDER BY hour";
  // The rows may be written after add_usage has answered. Sweeping before both are there could
  // miss the expired one, which would then turn up afterwards.
  ASSERT_TRUE(testing::eventually([&] { return opened_->texts(hours).size() == 2; }));

  await(records().drop_stale(Retention{days(180), days(400)}));
  EXPECT_EQ(opened_->texts(hours), std::vector<std::string>{std::to_string(kept)});
}

// Whoever reads the records (a copy of the file, a backup) learns no code that still works.
TEST_P(Records, PairingAndAuthorizationCodesAreKeptOnlyAsDigests) {
  // The form in which keys are stored. A pairing code is normalised before hashing, so every way
  // of typing it leads to the same key; an authorization code is hashed as issued.
  const auto digest = [](std::string_view key) { return lower_hex(sha256(key)); };
  const std::string waiting = new_pairing();
  const std::string unexchanged = *authorize(new_pairing(), challenge_for("v"));
  const std::string exchanged = *authorize(new_pairing(), challenge_for("v"));
  ASSERT_TRUE(exchange(exchanged, "client", loopback_redirect, "v").ok());

  // Three keys are expected from three pairings: the pairing code still waiting and the two
  // authorization codes. Authorizing removed the other two pairing codes, while the exchanged code
  // keeps its key so that a replay can be recognised. Both lists are sorted because the order of
  // the keys is not under test.
  std::vector<std::string> kept = opened_->stored_code_keys();
  std::vector<std::string> expected{digest(normalize_pairing_code(waiting)), digest(unexchanged), digest(exchanged)};
  std::sort(kept.begin(), kept.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(kept, expected);

  // The code still works as the user may type it, and an exchanged code presented again still revokes.
  std::string typed = " " + waiting + " ";
  std::transform(typed.begin(), typed.end(), typed.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_TRUE(authorize(typed));
  EXPECT_TRUE(exchange(unexchanged, "client", loopback_redirect, "v").ok());
  EXPECT_FALSE(exchange(exchanged, "client", loopback_redirect, "v").ok());
}

TEST_P(Records, ClientRegistrationAndLookup) {
  const std::string first = register_client(other, "MCP client", {loopback_redirect, loopback_redirect});
  const std::string second = register_client(other, "");
  EXPECT_NE(first, second);
  EXPECT_TRUE(is_ulid_text(first));

  EXPECT_EQ(find_client(first)->client_name, "MCP client");
  // A redirect URI registered twice is kept twice, in the order given.
  EXPECT_EQ(find_client(first)->redirect_uris, (std::vector<std::string>{loopback_redirect, loopback_redirect}));
  EXPECT_EQ(find_client(second)->client_name, "");
  EXPECT_FALSE(find_client("unknown"));
  // Ids are matched exactly: one trailing space makes an unknown client.
  EXPECT_FALSE(find_client(first + " "));
}

TEST_P(Records, AFullFamilyEvictsItsLeastRecentlyUsed) {
  // Older clients of another family must survive the eviction within the ChatGPT family.
  const std::string other_family = register_client(other);
  std::vector<std::string> chatgpt_clients;
  for (std::size_t i = 0; i < clients_per_family; ++i) chatgpt_clients.push_back(register_client(chatgpt));
  ASSERT_TRUE(find_client(chatgpt_clients.front()));  // looking it up protects it like a registration
  // One more than the family may hold. The lookup above made the first client recently used, so
  // the second is now the oldest and goes.
  register_client(chatgpt);

  EXPECT_TRUE(find_client(other_family));
  EXPECT_TRUE(find_client(chatgpt_clients.front()));
  EXPECT_FALSE(find_client(chatgpt_clients[1]));
  EXPECT_TRUE(find_client(chatgpt_clients[2]));
  // The extra one is the client of the other family, which does not count towards this family's
  // cap.
  EXPECT_EQ(counts().clients, clients_per_family + 1);
}

TEST_P(Records, ClientsThatObtainedATokenOutliveAFloodOfRegistrations) {
  const std::string signed_in = register_client(chatgpt);
  // Written out in full so that the code is issued to signed_in itself; the exchange below must
  // name the same client.
  const auto code = await(records().authorize(CodeRequest{new_pairing(), signed_in, loopback_redirect,
                                                         challenge_for("v")},
                                             now_));
  const std::string access_token = std::string(access_token_prefix) + new_ulid();
  ASSERT_TRUE(await(records().exchange_code(CodeExchange{.code = *code,
                                                        .client_id = signed_in,
                                                        .redirect_uri = loopback_redirect,
                                                        .verifier_challenge = challenge_for("v"),
                                                        .token_digest = sha256(access_token),
                                                        .connection = new_ulid()},
                                           now_))
                  .ok());
  const std::string registered_only = register_client(chatgpt);
  // With the two clients before it, this flood goes two over the family's cap. signed_in is the
  // oldest of all, so going by age alone it would be the first to leave; having obtained a token
  // keeps it.
  for (std::size_t i = 0; i < clients_per_family; ++i) register_client(chatgpt);
  EXPECT_TRUE(find_client(signed_in));
  EXPECT_FALSE(find_client(registered_only));
  // A client with a token is spared but still takes up one of the family's places.
  EXPECT_EQ(counts().clients, clients_per_family);
}

TEST_P(Records, TheWholeClientTableIsCapped) {
  // 5,000 clients spread over the four families, none of them full; the first is the oldest.
  const std::uint8_t families[] = {0, 1, 2, 255};
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < clients_in_all; ++i) ids.push_back(register_client(families[i % 4]));
  // The newcomer is in family 255, yet the one that goes is ids[0] from family 0: at the overall
  // cap the oldest client of the whole table leaves, whatever its family.
  register_client(other);
  EXPECT_FALSE(find_client(ids[0]));
  EXPECT_TRUE(find_client(ids[1]));
  EXPECT_EQ(counts().clients, clients_in_all);
}

TEST_P(Records, PairingsAreRedeemedOnceAndNotAfterExpiry) {
  const std::string code = new_pairing();
  const std::string second = new_pairing();
  EXPECT_NE(code, second);

  const auto issued = authorize(code);
  ASSERT_TRUE(issued);
  EXPECT_TRUE(is_ulid_text(*issued));
  // The first authorize used the code up, so a second one gets nothing.
  EXPECT_FALSE(authorize(code));
  EXPECT_TRUE(authorize(second));

  const std::string late = new_pairing();
  now_ += pairing_lifetime;  // expiry equal to now counts as expired
  EXPECT_FALSE(authorize(late));
  EXPECT_TRUE(authorize(new_pairing()));
  // Three codes were redeemed and the late one had expired, so no row is left, not even for the
  // refused code.
  EXPECT_EQ(counts().pairings, 0u);
}

TEST_P(Records, ADeviceHoldsAtMostFivePairingCodesTheOldestGoingFirst) {
  std::vector<std::string> codes;
  // Seven codes against a limit of five: making the sixth and seventh drops codes[0] and codes[1].
  for (int i = 0; i < 7; ++i) codes.push_back(new_pairing());
  EXPECT_EQ(counts().pairings, 5u);
  EXPECT_FALSE(authorize(codes[0]));
  EXPECT_FALSE(authorize(codes[1]));
  EXPECT_TRUE(authorize(codes[2]));
  // A redeemed code leaves room for a new one without dropping another.
  new_pairing();
  // Redeeming codes[2] left four and the new code made five again, so codes[3] was not pushed out.
  // Redeeming it leaves four: codes[4] to codes[6] and the new one.
  EXPECT_TRUE(authorize(codes[3]));
  EXPECT_EQ(counts().pairings, 4u);
  // Another device's codes are its own.
  EXPECT_TRUE(authorize(pairing_for("dev-2")));
}

TEST_P(Records, ExpiredRecordsDoNotPileUp) {
  // One code for each of 10,000 devices, so the limit of five per device does not interfere with
  // the count.
  for (int i = 0; i < 10'000; ++i) pairing_for("dev-" + std::to_string(i));
  for (int i = 0; i < 1'000; ++i) authorize(new_pairing(), challenge_for("v"));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(exchange(*authorize(new_pairing(), challenge_for("v")), "client",
                                                     loopback_redirect, "v").ok());
  EXPECT_EQ(counts().pairings, 10'000u);
  EXPECT_EQ(counts().codes, 1'100u);  // the redeemed ones are remembered for a while
  EXPECT_EQ(counts().tokens, 100u);

  // Takes every record so far past its expiry and also past the interval between sweeps, so that
  // the next call is due to sweep.
  now_ += access_token_lifetime + expired_record_sweep_interval;
  const std::string live = new_pairing();
  // No sweep was asked for by name: creating a pairing cleared the 10,000 expired ones as it went.
  EXPECT_EQ(counts().pairings, 1u);
  const auto code = authorize(live, challenge_for("v"));
  EXPECT_EQ(counts().codes, 1u);
  const auto access_token = exchange(*code, "client", loopback_redirect, "v");
  EXPECT_EQ(counts().tokens, 1u);
  EXPECT_TRUE(introspect(access_token.value()));
}

TEST_P(TokenExchange, IssuesAnApprovedFullAccessGrant) {
  const auto access_token = exchange(new_code(), "client", loopback_redirect, verifier_);
  ASSERT_TRUE(access_token.ok());
  const auto grant = introspect(access_token.value());
  ASSERT_TRUE(grant);
  EXPECT_TRUE(is_ulid_text(grant->connection));
  EXPECT_EQ(grant->account, "dev-1");
  EXPECT_EQ(grant->device_id, "dev-1");
  EXPECT_EQ(grant->device_name, "Your computer");
  EXPECT_EQ(grant->client_name, "MCP client");
  // An empty partition list together with read_only off is what full access looks like; empty does
  // not mean that nothing may be reached.
  EXPECT_TRUE(grant->scope.partitions.empty());
  EXPECT_FALSE(grant->scope.read_only);
  EXPECT_TRUE(grant->approved);
  EXPECT_FALSE(grant->live);
  EXPECT_FALSE(grant->blocked);
}

// Each row spoils one part of a correct exchange: the client id missing or different, the redirect
// URI missing or a slash longer, the verifier wrong or empty. The last row offers the challenge
// itself as the verifier, which must fail because a verifier is hashed before it is compared.
TEST_P(TokenExchange, EveryRefusalConsumesTheCode) {
  const struct {
    std::optional<std::string> client_id;
    std::optional<std::string> redirect;
    std::string verifier;
    TokenRefusal refusal;
  } cases[] = {
      {std::nullopt, loopback_redirect, verifier_, TokenRefusal::invalid_grant},
      {"other", loopback_redirect, verifier_, TokenRefusal::invalid_grant},
      {"client", std::nullopt, verifier_, TokenRefusal::invalid_grant},
      {"client", loopback_redirect + "/", verifier_, TokenRefusal::invalid_grant},
      {"client", loopback_redirect, "wrong", TokenRefusal::verifier_mismatch},
      {"client", loopback_redirect, "", TokenRefusal::verifier_mismatch},
      {"client", loopback_redirect, challenge_for(verifier_), TokenRefusal::verifier_mismatch},
  };
  for (const auto& c : cases) {
    const std::string code = new_code();
    const auto refused = exchange(code, c.client_id, c.redirect, c.verifier);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), c.refusal);
    // Everything is right this time, so only the used-up code can be the reason for the refusal.
    // It is an invalid_grant even where the first answer was verifier_mismatch.
    const auto retried = exchange(code, "client", loopback_redirect, verifier_);
    ASSERT_FALSE(retried.ok());
    EXPECT_EQ(retried.error(), TokenRefusal::invalid_grant);
  }
}

TEST_P(TokenExchange, AVerifierThatIsNotOneConsumesTheCodeAsAnInvalidGrant) {
  const std::string code = new_code();
  const std::string access_token = std::string(access_token_prefix) + new_ulid();
  // Built by hand to pass no challenge at all, the state of a request whose verifier was
  // malformed. Unlike a wrong verifier it is answered with invalid_grant, and it uses up the code
  // all the same.
  const auto refused = await(records().exchange_code(CodeExchange{.code = code,
                                                                 .client_id = "client",
                                                                 .redirect_uri = loopback_redirect,
                                                                 .verifier_challenge = std::nullopt,
                                                                 .token_digest = sha256(access_token),
                                                                 .connection = new_ulid()},
                                                    now_));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), TokenRefusal::invalid_grant);
  EXPECT_FALSE(exchange(code, "client", loopback_redirect, verifier_).ok());
}

TEST_P(TokenExchange, AReplayedCodeRevokesTheTokenItGave) {
  const std::string code = new_code();
  const std::string access_token = exchange(code, "client", loopback_redirect, verifier_).value();
  EXPECT_TRUE(introspect(access_token));
  now_ += authorization_code_lifetime;  // a replay after the code's own lifetime is still caught
  const auto replayed = exchange(code, "client", loopback_redirect, verifier_);
  ASSERT_FALSE(replayed.ok());
  EXPECT_EQ(replayed.error(), TokenRefusal::invalid_grant);
  // The replay is not merely refused: it also takes away the token from the first exchange, which
  // worked until then.
  EXPECT_FALSE(introspect(access_token));
  EXPECT_EQ(counts().tokens, 0u);
}

// Both limits are exclusive: a record is already expired when now equals its expiry. The token
// still works one second before its lifetime ends and no longer at the exact end.
TEST_P(TokenExchange, CodesAndTokensExpireAtTheirInstant) {
  const std::string code = new_code();
  now_ += authorization_code_lifetime;
  EXPECT_FALSE(exchange(code, "client", loopback_redirect, verifier_).ok());

  const std::string access_token = exchange(new_code(), "client", loopback_redirect, verifier_).value();
  now_ += access_token_lifetime - seconds(1);
  EXPECT_TRUE(introspect(access_token));
  now_ += seconds(1);
  EXPECT_FALSE(introspect(access_token));
  EXPECT_FALSE(introspect("kvat_unknown"));
}

TEST_P(TokenExchange, ChallengesThatAreNotUnpaddedBase64urlNeverMatch) {
  // Base64url without padding is the only accepted form. The first text is the right challenge
  // with a "=" added, which a lenient decoder would take for the same digest; the second puts the
  // two characters that base64url replaces at the front.
  const std::string padded = challenge_for(verifier_) + "=";
  const std::string standard_alphabet = "+/" + challenge_for(verifier_).substr(2);
  for (const std::string& challenge : {padded, standard_alphabet}) {
    // Such a challenge still gets a code; the refusal comes at the exchange.
    const auto code = authorize(new_pairing(), challenge);
    EXPECT_FALSE(exchange(*code, "client", loopback_redirect, verifier_).ok()) << challenge;
  }
}

// A client known by the URL of its metadata document has no record of its own: its codes and
// tokens are kept like any other client's, and its id is compared exactly as written.
TEST_P(TokenExchange, ClientsKnownByAUrlGetCodesAndTokensWithoutAClientRecord) {
  const std::string client_id = "https://app.example/oauth/client.json";
  // Issues a new code on each call, since the refused exchange below uses up the one it was given.
  const auto code_for_url = [&] {
    return *await(records().authorize(CodeRequest{new_pairing(), client_id, loopback_redirect,
                                                  challenge_for(verifier_)},
                                      now_));
  };
  EXPECT_FALSE(exchange(code_for_url(), client_id + "/", loopback_redirect, verifier_).ok());
  const auto access_token = exchange(code_for_url(), client_id, loopback_redirect, verifier_);
  ASSERT_TRUE(access_token.ok());
  EXPECT_TRUE(introspect(access_token.value()));
  EXPECT_EQ(counts().clients, 0u);
}


TEST_P(Records, SavedAnswersReplaceOnlyWhatIsGiven) {
  EXPECT_FALSE(await(records().saved_answers("d")).initialize_result);
  await(records().save_answers("d", SavedAnswers{R"("init-1")", R"("tools-1")"}));
  // nullopt means "leave as it is", not "clear": the initialize answer from the first save
  // survives while the tools answer is replaced.
  await(records().save_answers("d", SavedAnswers{std::nullopt, R"("tools-2")"}));
  const SavedAnswers saved = await(records().saved_answers("d"));
  EXPECT_EQ(saved.initialize_result, R"("init-1")");
  EXPECT_EQ(saved.tools_result, R"("tools-2")");
  EXPECT_FALSE(await(records().saved_answers("other")).initialize_result);
}

}  // namespace

// Turns a way of counting one table's rows into the Counts that the cases compare. The fields are
// filled by position, so the order here must follow the struct. Codes are the sum of two tables
// because exchanged ones are remembered apart: 1,000 waiting and 100 exchanged give 1,100.
MemoryBackend::Counts counted_rows(const std::function<std::size_t(std::string_view table)>& rows) {
  return {rows("pairings"), rows("clients"), rows("codes") + rows("redeemed_codes"), rows("tokens")};
}

}  // namespace korvane::records_cases
