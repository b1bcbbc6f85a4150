#include "util/ulid.hpp"

#include "util/crypto.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>

namespace korvane {

std::string encode_ulid(std::uint64_t unix_millis, const unsigned char (&random)[10]) {
  // The 128 bits as two halves: 48 bits of time and the first 16 random bits, then the other 64.
  std::uint64_t high = (unix_millis & 0xFFFF'FFFF'FFFF) << 16 | std::uint64_t{random[0]} << 8 | random[1];
  std::uint64_t low = 0;
  for (int i = 2; i < 10; ++i) low = low << 8 | random[i];
  // 26 characters of 5 bits hold 130 bits: two leading zero bits, then the 128. They are taken
  // from the least significant end.
  std::string text(26, '0');
  for (std::size_t character = 26; character-- > 0;) {
    text[character] = crockford_alphabet[low & 0x1F];
    low = low >> 5 | high << 59;
    high >>= 5;
  }
  return text;
}

namespace {

// Each thread draws from the secure generator a block at a time: a call to it costs far more than
// the ten bytes an id takes.
void take_random(unsigned char (&random)[10]) {
  constexpr std::size_t ids_per_block = 64;
  thread_local std::array<unsigned char, sizeof random * ids_per_block> block;
  thread_local std::size_t taken = block.size();
  if (taken == block.size()) {
    random_bytes(block);
    taken = 0;
  }
  std::copy_n(block.begin() + static_cast<std::ptrdiff_t>(taken), sizeof random, random);
  taken += sizeof random;
}

}  // namespace

std::string new_ulid() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  unsigned char random[10];
  take_random(random);
  return encode_ulid(millis < 0 ? 0 : static_cast<std::uint64_t>(millis), random);
}

}  // namespace korvane
