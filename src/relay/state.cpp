/*
 * Builds the state that handlers share, with new stores and a session key hashed from two new
 * ULIDs, so the key differs after a restart.
 */
#include "relay/state.hpp"

#include "util/ulid.hpp"

namespace korvane {

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

RelayState memory(std::string_view base_url) {
  return RelayState{
      .base_url = std::string(without_trailing_slashes(base_url)),
      .connect_url = std::string(default_connect_url),
      .session_key = std::make_shared<const SessionKey>(sha256(new_ulid() + new_ulid())),
      .backend = std::make_shared<Backend>(),
      .local = std::make_shared<Local>(),
      .live_url = std::string(default_live_url),
      .clock = std::make_shared<Clock>(),
  };
}

}  // namespace korvane
