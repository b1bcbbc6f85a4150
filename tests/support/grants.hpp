#pragma once

#include "live/relay_state.hpp"
#include "records/memory_backend.hpp"

#include <mutex>
#include <string>

namespace korvane::testing {

// An access token for the device, got the way a client gets one: pairing code, consent, exchange.
std::string connect_client(const RelayState& state, const std::string& device_id);

// The grant of an access token the relay issued.
Grant grant_of(const RelayState& state, const std::string& access_token);

// The in-memory records, and besides them grants this build never issues (a read-only scope),
// each under an access token of its own.
class BackendWithGrants : public MemoryBackend {
 public:
  std::string token_for(Grant grant);
  boost::asio::awaitable<std::optional<Grant>> introspect(Sha256Digest token_digest, Instant now) override;

 private:
  std::mutex mutex_;
  KeyedMap<Sha256Digest, Grant> grants_;
};

// How many records of each kind the state's in-memory back end keeps.
MemoryBackend::Counts record_counts(const RelayState& state);

// A pairing code for the device, as the device's socket asks for one.
std::string pairing_code_for(const RelayState& state, const std::string& device_id);

}  // namespace korvane::testing
