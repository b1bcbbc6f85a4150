#include "util/log.hpp"

#include "util/utf8.hpp"

#include <cerrno>
#include <unistd.h>

namespace korvane {
namespace {

void append_escape(std::string& out, std::string_view prefix, unsigned code, int width) {
  static constexpr char digits[] = "0123456789abcdef";
  out.append(prefix);
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out.push_back(digits[(code >> shift) & 0xf]);
}

}  // namespace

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
      ++i;
    } else if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // C1 control characters U+0080 to U+009F.
      append_escape(out, "\\u", static_cast<unsigned char>(text[i + 1]), 4);
      i += 2;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
}

namespace log_detail {

void write_line(std::string& line) {
  line.push_back('\n');
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace log_detail
}  // namespace korvane
