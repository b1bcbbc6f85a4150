/*
 * Implements SipHash-2-4 and wraps it as a hasher whose 128-bit key is drawn at construction.
 * Copies of a hasher share its key and agree on hashes; separately constructed ones do not.
 */
#include "util/keyed_hash.hpp"

#include "util/crypto.hpp"

#include <bit>
#include <cstring>

namespace korvane {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(std::uint64_t word) {
    v3 ^= word;
    round();
    round();
    v0 ^= word;
  }
};

// Assembles the word from the highest byte down, so the result is the same on any host byte order
// and needs no alignment.
std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = (word << 8) | p[i];
  return word;
}

}  // namespace

std::uint64_t siphash24(const std::array<std::uint64_t, 2>& key, std::span<const unsigned char> data) {
  SipState s{key[0] ^ 0x736f6d6570736575ull, key[1] ^ 0x646f72616e646f6dull,
             key[0] ^ 0x6c7967656e657261ull, key[1] ^ 0x7465646279746573ull};
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le64(data.data() + i));
  // The final word carries the length's low byte on top and up to seven leftover bytes below. For
  // 10 bytes, bytes 8 and 9 land at bits 0 and 8, and 10 at bit 56.
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xff) << 56;
  for (std::size_t i = whole; i < data.size(); ++i) {
    last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - whole));
  }
  s.absorb(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

KeyedHash::KeyedHash() {
  unsigned char bytes[16];
  random_bytes(bytes);
  std::memcpy(key_.data(), bytes, sizeof bytes);
}

std::size_t KeyedHash::operator()(std::string_view key) const {
  return static_cast<std::size_t>(
      siphash24(key_, {reinterpret_cast<const unsigned char*>(key.data()), key.size()}));
}

}  // namespace korvane
