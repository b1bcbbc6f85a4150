/*
 * Encodes bytes as Base64 text: each full group of three bytes becomes four characters, and one or
 * two bytes left over become two or three.
 */
#include "util/base64url.hpp"

namespace korvane {

std::string base64url_encode(std::span<const unsigned char> bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text;
  // The exact length, rounded up: 3 bytes give 14 / 3 = 4, 1 byte gives 6 / 3 = 2.
  text.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    text.push_back(alphabet[(group >> 18) & 63]);
    text.push_back(alphabet[(group >> 12) & 63]);
    text.push_back(alphabet[(group >> 6) & 63]);
    text.push_back(alphabet[group & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // Missing bytes count as zero bits: a lone 0xFF gives the indices 63 and 48, thus "_w".
    const unsigned group = bytes[i] << 16;
    text.push_back(alphabet[(group >> 18) & 63]);
    text.push_back(alphabet[(group >> 12) & 63]);
  } else if (rest == 2) {
    const unsigned group = (bytes[i] << 16) | (bytes[i + 1] << 8);
    text.push_back(alphabet[(group >> 18) & 63]);
    text.push_back(alphabet[(group >> 12) & 63]);
    text.push_back(alphabet[(group >> 6) & 63]);
  }
  return text;
}

}  // namespace korvane
