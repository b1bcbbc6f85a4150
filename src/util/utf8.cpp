/*
 * Checks UTF-8 one sequence at a time; validation and prefix cutting both step through text by the
 * length utf8_sequence_at() returns, which needs an index inside the text.
 */
#include "util/utf8.hpp"

namespace korvane {

std::size_t utf8_sequence_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // 0xC0 and 0xC1 could only start overlong forms, and bytes above 0xF4 only code points out of
  // range.
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  else return 0;
  // A sequence cut off by the end is refused before its missing bytes are read.
  if (at + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 0;
  }
  const auto second = static_cast<unsigned char>(text[at + 1]);
  if (lead == 0xE0 && second < 0xA0) return 0;   // overlong
  if (lead == 0xED && second >= 0xA0) return 0;  // surrogate
  if (lead == 0xF0 && second < 0x90) return 0;   // overlong
  if (lead == 0xF4 && second >= 0x90) return 0;  // beyond U+10FFFF
  return length;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8_sequence_at(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string_view utf8_prefix(std::string_view text, std::size_t characters) {
  std::size_t end = 0;
  for (std::size_t taken = 0; taken < characters && end < text.size(); ++taken) {
    const std::size_t length = utf8_sequence_at(text, end);
    // A malformed byte counts as one character, so the loop still moves on.
    end += length == 0 ? 1 : length;
  }
  return text.substr(0, end);
}

}  // namespace korvane
