#include "util/log.hpp"

#include "util/log_batch.hpp"
#include "util/utf8.hpp"

namespace korvane {
namespace {

void append_escape(std::string& out, std::string_view prefix, unsigned code, int width) {
  static constexpr char digits[] = "0123456789abcdef";
  out.append(prefix);
  // Highest digit first: a width of 4 shifts by 12, 8, 4 and 0, which keeps leading zeros.
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out.push_back(digits[(code >> shift) & 0xf]);
}

// U+2028 and U+2029 separate lines and paragraphs; U+202A to U+202E and U+2066 to U+2069 reorder
// the text around them. In UTF-8 they are E2 80 A8..AE and E2 81 A6..A9.
bool is_layout_control(std::string_view character) {
  if (character.size() != 3 || static_cast<unsigned char>(character[0]) != 0xE2) return false;
  const auto second = static_cast<unsigned char>(character[1]);
  const auto third = static_cast<unsigned char>(character[2]);
  return (second == 0x80 && third >= 0xA8 && third <= 0xAE) || (second == 0x81 && third >= 0xA6 && third <= 0xA9);
}

// Expects a three-byte sequence already found valid. E2 80 A8 gives 0x2000 | 0 | 0x28, which is
// U+2028.
unsigned code_point_of(std::string_view three_bytes) {
  return ((static_cast<unsigned char>(three_bytes[0]) & 0x0Fu) << 12) |
         ((static_cast<unsigned char>(three_bytes[1]) & 0x3Fu) << 6) | (static_cast<unsigned char>(three_bytes[2]) & 0x3Fu);
}

}  // namespace

void append_outside_value(std::string_view text, std::string& out) {
  if (text.size() <= logged_value_bytes) {
    append_escaped_for_log(text, out);
    return;
  }
  // Reading text[kept] is in bounds because the text is longer than the limit. If a three-byte
  // character starts at byte 255, kept steps back from 256 to 255 and the whole character is left
  // out.
  std::size_t kept = logged_value_bytes;
  while (kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80) --kept;  // whole characters only
  append_escaped_for_log(text.substr(0, kept), out);
  out.append("...(");
  out.append(std::to_string(text.size() - kept));
  out.append(" more bytes)");
}

std::string escape_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_for_log(text, out);
  return out;
}

void append_escaped_for_log(std::string_view text, std::string& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) {
        append_escape(out, "\\x", c, 2);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const std::size_t length = utf8_sequence_at(text, i);
    if (length == 0) {
      append_escape(out, "\\x", c, 2);
      // Moves on by one byte only, so a valid character right after a bad byte is still
      // recognised.
      ++i;
    } else if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // C1 control characters U+0080 to U+009F.
      append_escape(out, "\\u", static_cast<unsigned char>(text[i + 1]), 4);
      i += 2;
    } else if (is_layout_control(text.substr(i, length))) {
      append_escape(out, "\\u", code_point_of(text.substr(i, length)), 4);
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
}

namespace log_detail {
namespace {

// Room for a usual line, so that a thread's first lines do not grow it step by step.
constexpr std::size_t usual_line_bytes = 160;
thread_local std::string line_being_built;

}  // namespace

std::string& new_line() {
  if (line_being_built.capacity() < usual_line_bytes) line_being_built.reserve(usual_line_bytes);
  line_being_built.assign("[relay] ");
  return line_being_built;
}

void write_line() {
  line_being_built.push_back('\n');
  write_log_line(line_being_built);
}

}  // namespace log_detail
}  // namespace korvane
