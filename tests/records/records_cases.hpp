#pragma once

// The cases every back end of the durable records runs: the fixtures here, the cases in
// records_cases.cpp, and one instantiation per executable for the back ends it runs on.

#include "records/backend.hpp"
#include "records/memory_backend.hpp"

#include "support/await.hpp"
#include "util/base64url.hpp"
#include "util/crypto.hpp"
#include "util/ulid.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::records_cases {

using testing::await;

inline const DeviceIdent device{"dev-1", "dev-1", "Your computer"};
inline const std::string loopback_redirect = "http://127.0.0.1:9/cb";

inline std::string challenge_for(std::string_view verifier) { return base64url_encode(sha256(verifier)); }

// A back end opened for one test, how many records of each kind it holds, and what it stored.
class OpenedRecords {
 public:
  virtual ~OpenedRecords() = default;
  virtual Backend& records() = 0;
  virtual MemoryBackend::Counts counts() = 0;
  // The first column of every row of a query, for a back end that keeps its records in a database.
  virtual std::vector<std::string> texts(const std::string& sql) {
    ADD_FAILURE() << "this back end has no tables to query: " << sql;
    return {};
  }
  // The keys the pairings and the authorization codes (redeemed ones too) are kept under.
  virtual std::vector<std::string> stored_code_keys() {
    return texts("SELECT code_key FROM pairings UNION ALL SELECT code FROM codes UNION ALL SELECT code FROM redeemed_codes");
  }
};

// The counts of a back end that keeps each kind of record in a table of a database.
MemoryBackend::Counts counted_rows(const std::function<std::size_t(std::string_view table)>& rows);

struct BackendKind {
  std::string name;
  // Opens the records on the clock that dates the devices' uses and the usage hours.
  std::function<std::unique_ptr<OpenedRecords>(std::shared_ptr<Clock>)> open;
};

inline void PrintTo(const BackendKind& kind, std::ostream* out) { *out << kind.name; }
inline std::string kind_name(const ::testing::TestParamInfo<BackendKind>& info) { return info.param.name; }

// The same behaviour from every back end.
class Records : public ::testing::TestWithParam<BackendKind> {
 protected:
  Records() : opened_(GetParam().open(clock_)) {}

  Backend& records() { return opened_->records(); }
  MemoryBackend::Counts counts() { return opened_->counts(); }

  std::string register_client(std::uint8_t family, std::string name = "App",
                              std::vector<std::string> redirect_uris = {loopback_redirect}) {
    return await(records().register_client(NewClient{std::move(name), std::move(redirect_uris), family}));
  }
  std::optional<ClientInfo> find_client(const std::string& id) { return await(records().find_client(id)); }

  std::string new_pairing() { return await(records().create_pairing(device, now_)); }
  std::string pairing_for(const std::string& device_id) {
    return await(records().create_pairing(DeviceIdent{device_id, device_id, "Your computer"}, now_));
  }
  std::optional<std::string> authorize(const std::string& typed, const std::string& challenge = "challenge") {
    return await(records().authorize(CodeRequest{typed, "client", loopback_redirect, challenge}, now_));
  }

  // Exchanges the code as presented; the access token on success.
  Result<std::string, TokenRefusal> exchange(const std::string& code, std::optional<std::string> client_id,
                                             std::optional<std::string> redirect, std::string_view verifier) {
    const std::string access_token = std::string(access_token_prefix) + new_ulid();
    auto grant = await(records().exchange_code(CodeExchange{.code = code,
                                                           .client_id = std::move(client_id),
                                                           .redirect_uri = std::move(redirect),
                                                           .verifier_challenge = challenge_for(verifier),
                                                           .token_digest = sha256(access_token),
                                                           .connection = new_ulid()},
                                              now_));
    if (!grant.ok()) return grant.error();
    return access_token;
  }
  std::optional<Grant> introspect(const std::string& access_token) {
    return await(records().introspect(sha256(access_token), now_));
  }

  DeviceBinding bind(const std::string& device_id, std::string_view secret, bool may_bind_new) {
    return await(records().bind_device(device_id, sha256(secret), may_bind_new));
  }

  std::shared_ptr<Clock> clock_ = std::make_shared<Clock>();
  std::unique_ptr<OpenedRecords> opened_;
  Instant now_ = Clock().now();
};

// The same behaviour from the back ends that keep usage rows.
class DurableRecords : public Records {};

class TokenExchange : public Records {
 protected:
  std::string new_code() { return *authorize(new_pairing(), challenge_for(verifier_)); }

  const std::string verifier_ = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
};

}  // namespace korvane::records_cases
