#pragma once

#include "store/backend.hpp"
#include "util/brief_mutex.hpp"
#include "util/keyed_hash.hpp"

namespace korvane {

// The records in process memory: lost on restart. Every operation is one hold of one lock.
class MemoryBackend : public Backend {
 public:
  boost::asio::awaitable<bool> bind_device(std::string device_id, Sha256Digest secret_digest) override;
  boost::asio::awaitable<std::string> create_pairing(DeviceIdent ident, Instant now) override;
  boost::asio::awaitable<std::string> register_client(NewClient client) override;
  boost::asio::awaitable<std::optional<ClientInfo>> find_client(std::string client_id) override;
  boost::asio::awaitable<std::optional<std::string>> authorize(CodeRequest request, Instant now) override;
  boost::asio::awaitable<Result<Grant, TokenRefusal>> exchange_code(CodeExchange exchange, Instant now) override;
  boost::asio::awaitable<std::optional<Grant>> introspect(Sha256Digest token_digest, Instant now) override;
  boost::asio::awaitable<void> save_answers(std::string device_id, SavedAnswers answers) override;
  boost::asio::awaitable<SavedAnswers> saved_answers(std::string device_id) override;
  boost::asio::awaitable<void> add_usage(std::vector<boost::json::object> rows) override;

  // How many records of each kind are kept, expired ones included until they are swept.
  struct Counts {
    std::size_t pairings, clients, codes, tokens;
  };
  Counts counts() const;

 private:
  // When an insertion next drops the expired records of its map.
  struct SweepTimes {
    Instant pairings{};
    Instant codes{};
    Instant tokens{};
  };

  mutable BriefMutex mutex_;
  KeyedMap<std::string, Sha256Digest> device_secrets_;
  KeyedMap<std::string, MemPairing> pairings_;
  KeyedMap<std::string, MemClient> clients_;
  KeyedMap<std::string, MemAuthCode> codes_;
  KeyedMap<Sha256Digest, MemToken> tokens_;
  KeyedMap<std::string, boost::json::value> cached_initialize_;
  KeyedMap<std::string, boost::json::value> cached_tools_;
  SweepTimes next_sweep_;
};

}  // namespace korvane
