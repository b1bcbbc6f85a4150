/*
 * Wraps OpenSSL's SHA-256, HMAC-SHA-256 and random generator, and adds a comparison and hex
 * conversion. A failure of the library ends the process, so callers get digests, MACs and random
 * bytes without an error value to check. The hash functions reuse contexts kept per thread, so
 * calls on different threads share none and need no lock here.
 */
#include "util/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace korvane {
namespace {

[[noreturn]] void crypto_failed() {
  std::fputs("[relay] the cryptographic library failed\n", stderr);
  std::abort();
}

// Algorithms are looked up once, and each thread keeps its contexts: an implicit lookup and a
// fresh context on every call cost more than the hashing of a short text itself.
const EVP_MD& sha256_algorithm() {
  static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (algorithm == nullptr) crypto_failed();
  return *algorithm;
}

struct DigestContext {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(context); }
};

// An unset key means that no key has been loaded yet, which differs from a loaded key of length
// zero.
struct MacContext {
  EVP_MAC_CTX* context = nullptr;
  std::optional<std::vector<unsigned char>> key;  // the key the context holds, to tell when it changes
  ~MacContext() { EVP_MAC_CTX_free(context); }
};

EVP_MAC_CTX* new_hmac_sha256_context() {
  static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (hmac == nullptr) crypto_failed();
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(hmac);
  char digest_name[] = "SHA256";
  // HMAC has to be told its digest before the first init. The length 0 makes OpenSSL measure the
  // name itself.
  const OSSL_PARAM digest[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  if (context == nullptr || EVP_MAC_CTX_set_params(context, digest) != 1) crypto_failed();
  return context;
}

}  // namespace

Sha256Digest sha256(std::string_view data) {
  thread_local const DigestContext scratch;
  Sha256Digest digest{};
  unsigned int length = 0;
  // Each init starts a new digest, so nothing of the thread's previous call enters this one.
  if (scratch.context == nullptr || EVP_DigestInit_ex2(scratch.context, &sha256_algorithm(), nullptr) != 1 ||
      EVP_DigestUpdate(scratch.context, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(scratch.context, digest.data(), &length) != 1) {
    crypto_failed();
  }
  return digest;
}

Sha256Digest hmac_sha256(std::span<const unsigned char> key, std::string_view data) {
  thread_local MacContext scratch;
  if (scratch.context == nullptr) scratch.context = new_hmac_sha256_context();
  // Without a key, initialising starts a new MAC under the key the context already holds. An
  // empty key still needs a pointer, or it would read as no key at all.
  const bool same_key = scratch.key && std::ranges::equal(key, *scratch.key);
  static constexpr unsigned char empty_key = 0;
  // Two calls in a row with one key load it once; a call with another key in between makes the
  // next one load it again.
  const unsigned char* const key_bytes = same_key ? nullptr : key.empty() ? &empty_key : key.data();
  const int initialised = EVP_MAC_init(scratch.context, key_bytes, same_key ? 0 : key.size(), nullptr);
  if (initialised != 1) crypto_failed();
  // Recorded only after the init succeeded, and as a copy, since the caller's bytes may be gone or
  // changed by the next call.
  if (!same_key) scratch.key.emplace(key.begin(), key.end());
  Sha256Digest mac{};
  std::size_t length = 0;
  if (EVP_MAC_update(scratch.context, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(scratch.context, mac.data(), &length, mac.size()) != 1) {
    crypto_failed();
  }
  return mac;
}

// Aborts on failure, so that no caller goes on with bytes that were never filled.
void random_bytes(std::span<unsigned char> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("[relay] the system's secure random generator failed\n", stderr);
    std::abort();
  }
}

// The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
// sides. The time taken may thus reveal a difference in length, but not where the contents differ.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Accepts digits of either case, exactly two for each byte of out: "3f" gives 3 * 16 + 15 = 63. On
// a bad digit the bytes before it are already written, so out holds a full result only when this
// returns true.
bool decode_hex(std::string_view hex, std::span<unsigned char> out) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = digit(hex[2 * i]);
    const int low = digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return true;
}

// Writes the high four bits first and keeps leading zeros, so 5 becomes "05" and decode_hex gives
// the same bytes back.
std::string lower_hex(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = digits[bytes[i] >> 4];
    text[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return text;
}

}  // namespace korvane
