#pragma once

#include "mcp/relay_scope.hpp"
#include "util/clock.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

// Who an authenticated device is; copied into its pairings, codes and grants.
struct DeviceIdent {
  std::string account;
  std::string device_id;
  std::string device_name;
};

// What an access token grants.
struct Grant {
  std::string connection;
  std::string account;
  std::string device_id;
  std::string device_name;
  std::string client_name;
  RelayScope scope;
  bool approved = false;
  bool live = false;
  bool blocked = false;
};

struct MemClient {
  std::string client_name;
  std::vector<std::string> redirect_uris;
  std::uint64_t last_used = 0;
  std::uint8_t family = 255;
};

struct MemPairing {
  DeviceIdent ident;
  Instant expires;
};

struct MemAuthCode {
  std::string client_id;
  DeviceIdent ident;
  std::string redirect_uri;
  std::string code_challenge;
  Instant expires;
};

struct MemToken {
  Grant grant;
  Instant expires;
};

}  // namespace korvane
