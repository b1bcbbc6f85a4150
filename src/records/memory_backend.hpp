#pragma once

#include "records/backend.hpp"
#include "records/saved_answer_cache.hpp"
#include "util/brief_mutex.hpp"
#include "util/keyed_hash.hpp"

#include <deque>
#include <memory>
#include <string>

namespace korvane {

// The records in process memory: lost on restart. Every operation is one hold of one lock.
class MemoryBackend : public Backend {
 public:
  // `clock` dates the devices' uses of their bindings.
  explicit MemoryBackend(std::shared_ptr<const Clock> clock = std::make_shared<Clock>());

  boost::asio::awaitable<DeviceBinding> bind_device(std::string device_id, Sha256Digest secret_digest,
                                                    bool may_bind_new) override;
  boost::asio::awaitable<std::string> create_pairing(DeviceIdent ident, Instant now) override;
  boost::asio::awaitable<std::string> register_client(NewClient client) override;
  boost::asio::awaitable<std::optional<ClientInfo>> find_client(std::string client_id) override;
  boost::asio::awaitable<std::optional<std::string>> authorize(CodeRequest request, Instant now) override;
  boost::asio::awaitable<Result<Grant, TokenRefusal>> exchange_code(CodeExchange exchange, Instant now) override;
  boost::asio::awaitable<std::optional<Grant>> introspect(Sha256Digest token_digest, Instant now) override;
  boost::asio::awaitable<void> save_answers(std::string device_id, SavedAnswers answers) override;
  boost::asio::awaitable<SavedAnswers> saved_answers(std::string device_id) override;
  boost::asio::awaitable<void> add_usage(std::vector<UsageRow> rows) override;
  boost::asio::awaitable<void> drop_stale(Retention retention) override;
  boost::asio::awaitable<std::vector<std::pair<std::uint8_t, std::size_t>>> clients_by_family() override;
  boost::asio::awaitable<std::optional<std::string>> unready_reason() override;

  // How many records of each kind are kept, expired ones included until they are swept.
  struct Counts {
    std::size_t pairings, clients, codes, tokens;
  };
  Counts counts() const;
  // The keys the pairings and the authorization codes are kept under.
  std::vector<std::string> stored_code_keys() const;

 private:
  // Drops the expired pairings, and their keys from `pairings_by_device_`, once their sweep time has come.
  void sweep_pairings(Instant now);
  void forget_pairing_of(const std::string& device_id, std::string_view key);

  // When an insertion next drops the expired records of its map.
  struct SweepTimes {
    Instant pairings{};
    Instant codes{};
    Instant tokens{};
  };

  struct BoundDevice {
    Sha256Digest secret_digest;
    Instant last_used;
  };

  std::shared_ptr<const Clock> clock_;
  mutable BriefMutex mutex_;
  KeyedMap<std::string, BoundDevice> devices_;
  KeyedMap<std::string, PairingRecord> pairings_;
  // Each device's unredeemed pairing codes (their keys), oldest first.
  KeyedMap<std::string, std::deque<std::string>> pairings_by_device_;
  KeyedMap<std::string, ClientRecord> clients_;
  KeyedMap<std::string, AuthCodeRecord> codes_;
  KeyedMap<Sha256Digest, TokenRecord> tokens_;
  // Bounded like every relay's cache of them: past its budget, the least recently used are lost.
  SavedAnswerCache saved_answers_;
  SweepTimes next_sweep_;
};

}  // namespace korvane
