#pragma once

#include "records/records.hpp"
#include "records/usage_records.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane {

inline constexpr std::string_view access_token_prefix = "kvat_";
inline constexpr std::chrono::seconds pairing_lifetime{600};
inline constexpr std::chrono::seconds authorization_code_lifetime{60};
inline constexpr std::chrono::seconds access_token_lifetime{2'592'000};
inline constexpr std::size_t clients_per_family = 1'500;
inline constexpr std::size_t clients_in_all = 5'000;
// The pairing codes one device may hold unredeemed; a new one drops the oldest.
inline constexpr std::size_t pairings_per_device = 5;
// How long a redeemed authorization code is remembered, so that its replay revokes its token.
inline constexpr std::chrono::seconds redeemed_code_memory{600};
inline constexpr std::string_view default_client_name = "MCP client";
// How often, at most, an insertion also drops the expired records of its kind.
inline constexpr std::chrono::seconds expired_record_sweep_interval{60};

// An operation that had to store a record could not (a full disk, a read-only file): nothing was
// stored, and the request is answered as unavailable for now instead of as a success.
class StoreUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// When a request refused for a store fault is worth trying again.
inline constexpr std::chrono::seconds store_retry_after{10};

// How long records that nothing expires are kept: a device binding after the device last linked,
// a usage row after its hour.
struct Retention {
  std::chrono::seconds device_binding;
  std::chrono::seconds usage_row;
};
// A device's last link is written at most this often; retention is counted in days.
inline constexpr std::chrono::seconds device_use_write_interval{3600};

// The durable records: device bindings, pairings, clients, codes, token digests, the devices'
// saved answers and usage rows. Every operation is a coroutine, so that a back end that keeps its
// records on disk or across the network waits without holding a runtime's thread; the in-memory
// back end answers at once. Single-use credentials are consumed by their first presentation,
// whatever its outcome. An operation that must store a record and cannot throws
// `StoreUnavailable`, having changed nothing.
class Backend {
 public:
  virtual ~Backend() = default;

  // Trust on first use: an unknown device id is bound to the digest of its secret, when
  // `may_bind_new` allows. Binding a known id counts as a use of its binding.
  virtual boost::asio::awaitable<DeviceBinding> bind_device(std::string device_id, Sha256Digest secret_digest,
                                                            bool may_bind_new) = 0;

  // A new pairing code for the device, as the user sees it ("ABCDE-FGHJK"); past
  // `pairings_per_device`, the device's oldest unredeemed code is dropped.
  virtual boost::asio::awaitable<std::string> create_pairing(DeviceIdent ident, Instant now) = 0;

  // Registers a client, evicting over the caps: clients that never obtained a token before those
  // that did, each least recently used first. Its new id.
  virtual boost::asio::awaitable<std::string> register_client(NewClient client) = 0;
  // Finding a client marks it recently used.
  virtual boost::asio::awaitable<std::optional<ClientInfo>> find_client(std::string client_id) = 0;

  // Redeems the typed pairing code for a new authorization code.
  virtual boost::asio::awaitable<std::optional<std::string>> authorize(CodeRequest request, Instant now) = 0;
  // Redeems an authorization code; when it holds, keeps the token's digest with its grant. A code
  // presented again revokes the token it gave.
  virtual boost::asio::awaitable<Result<Grant, TokenRefusal>> exchange_code(CodeExchange exchange, Instant now) = 0;
  // The grant of an unexpired access token, by the token's digest. A token that cannot be looked
  // up now throws `StoreUnavailable`: it may be valid.
  virtual boost::asio::awaitable<std::optional<Grant>> introspect(Sha256Digest token_digest, Instant now) = 0;
  // The grant of a token as this relay's memory knows it, without asking a database: nothing for a
  // token it would have to look up. A back end that keeps every token in memory answers as
  // `introspect` does.
  virtual boost::asio::awaitable<std::optional<Grant>> remembered_grant(Sha256Digest token_digest, Instant now) {
    return introspect(token_digest, now);
  }

  // Replaces the saved answers that are set in `answers`.
  virtual boost::asio::awaitable<void> save_answers(std::string device_id, SavedAnswers answers) = 0;
  virtual boost::asio::awaitable<SavedAnswers> saved_answers(std::string device_id) = 0;

  // The usage rows of one flush period.
  virtual boost::asio::awaitable<void> add_usage(std::vector<UsageRow> rows) = 0;
  // Deletes the device bindings unused and the usage rows kept for longer than `retention`.
  virtual boost::asio::awaitable<void> drop_stale(Retention retention) = 0;

  // How many clients each family has registered, families in ascending order.
  virtual boost::asio::awaitable<std::vector<std::pair<std::uint8_t, std::size_t>>> clients_by_family() = 0;
  // Why the records cannot take a write now, or nothing when they can.
  virtual boost::asio::awaitable<std::optional<std::string>> unready_reason() = 0;
};

// How a device's presented secret compares with the one its id is bound to.
DeviceBinding compare_secrets(const Sha256Digest& bound, const Sha256Digest& presented);

// "ABCDE-FGHJK": the last ten characters of a fresh ULID (50 secure random bits), in two groups.
std::string generate_pairing_code();
// The ASCII letters and digits of what the user typed, upper-cased: the key of a pairing.
std::string normalize_pairing_code(std::string_view typed);
// What the records keep of a pairing code and of an authorization code, which they never keep in
// clear: the SHA-256 of the pairing's key and of the code, in hexadecimal.
std::string pairing_code_digest(std::string_view typed);
std::string authorization_code_digest(std::string_view code);

// Why a presented code does not give a token, if it does not.
std::optional<TokenRefusal> code_refusal(const AuthCodeRecord& code, const CodeExchange& exchange, Instant now);
// The grant a redeemed code gives: every grant is approved and unrestricted in this build.
Grant grant_for(const DeviceIdent& ident, std::string connection);

}  // namespace korvane
