/*
 * Converts text to and from percent encoding, byte by byte. Decoding checks UTF-8 only at the end,
 * because one character may be spread over several escapes, as in "%C3%A9".
 */
#include "util/percent.hpp"

#include "util/crypto.hpp"
#include "util/utf8.hpp"

namespace korvane {
namespace {

// Compares ASCII ranges directly, so the result does not depend on the locale.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      encoded.push_back(ch);
    } else {
      encoded.push_back('%');
      // The high four bits come first: byte 0x2F becomes "%2F".
      encoded.push_back(digits[c >> 4]);
      encoded.push_back(digits[c & 0x0f]);
    }
  }
  return encoded;
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      unsigned char byte = 0;
      // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it.
      if (i + 2 >= text.size() || !decode_hex(text.substr(i + 1, 2), {&byte, 1})) return std::nullopt;
      decoded.push_back(static_cast<char>(byte));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      decoded.push_back(' ');
    } else {
      decoded.push_back(c);
    }
  }
  if (!is_valid_utf8(decoded)) return std::nullopt;
  return decoded;
}

}  // namespace korvane
