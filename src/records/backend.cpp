/*
 * Derives the stored form of one-time codes and decides whether a presented code holds, without
 * keeping any state. Pairing codes pass through one normalization before hashing, so the code as
 * shown and as typed give the same digest; authorization codes are hashed exactly as they arrive.
 * The checks return values only, and consuming a code is left to the caller.
 */
#include "records/backend.hpp"

#include "util/ulid.hpp"

namespace korvane {

DeviceBinding compare_secrets(const Sha256Digest& bound, const Sha256Digest& presented) {
  const bool same = constant_time_equal({reinterpret_cast<const char*>(bound.data()), bound.size()},
                                        {reinterpret_cast<const char*>(presented.data()), presented.size()});
  return same ? DeviceBinding::known : DeviceBinding::other_secret;
}

std::string generate_pairing_code() {
  // A ULID has 26 characters and the first ten encode its time, so cutting at 16 leaves ten purely
  // random ones.
  const std::string random_part = new_ulid().substr(16);
  return random_part.substr(0, 5) + "-" + random_part.substr(5);
}

// Typing "abcde fghjk" gives "ABCDEFGHJK", the same key as the displayed "ABCDE-FGHJK".
// Look-alikes such as O and 0 stay distinct.
std::string normalize_pairing_code(std::string_view typed) {
  std::string key;
  for (char c : typed) {
    if (c >= 'a' && c <= 'z') {
      key.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      key.push_back(c);
    }
  }
  return key;
}

std::string pairing_code_digest(std::string_view typed) {
  return lower_hex(sha256(normalize_pairing_code(typed)));
}

std::string authorization_code_digest(std::string_view code) { return lower_hex(sha256(code)); }

std::optional<TokenRefusal> code_refusal(const AuthCodeRecord& code, const CodeExchange& exchange, Instant now) {
  // A code is already expired at the very instant of its expiry.
  if (code.expires <= now) return TokenRefusal::invalid_grant;
  if (!exchange.client_id || *exchange.client_id != code.client_id) return TokenRefusal::invalid_grant;
  if (!exchange.redirect_uri || *exchange.redirect_uri != code.redirect_uri) return TokenRefusal::invalid_grant;
  if (!exchange.verifier_challenge) return TokenRefusal::invalid_grant;
  // Compared last, so a mismatch is reported only for a code that passed every other check.
  if (!constant_time_equal(*exchange.verifier_challenge, code.code_challenge)) return TokenRefusal::verifier_mismatch;
  return std::nullopt;
}

Grant grant_for(const DeviceIdent& ident, std::string connection) {
  return Grant{
      .connection = std::move(connection),
      .account = ident.account,
      .device_id = ident.device_id,
      .device_name = ident.device_name,
      .client_name = std::string(default_client_name),
      .scope = RelayScope{},
      .approved = true,
      .live = false,
      .blocked = false,
  };
}

}  // namespace korvane
