/*
 * Serialises a Boost.JSON value by walking it recursively and appending each piece to one string.
 * The value's kind picks the form; array elements and member values go back through append_json,
 * while string values and member keys share one escaper. Nothing clears the string first, so
 * output lands after what it already holds, and the recursion goes as deep as the value nests.
 */
#include "util/json_writer.hpp"

#include <boost/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace korvane {
namespace {

// Built at compile time. Bytes from 0x80 up stay false, so UTF-8 sequences are copied unchanged
// and not checked.
constexpr std::array<bool, 256> escaped_bytes = [] {
  std::array<bool, 256> escaped{};
  for (unsigned c = 0; c < 0x20; ++c) escaped[c] = true;
  escaped['"'] = true;
  escaped['\\'] = true;
  return escaped;
}();

void append_string(std::string_view text, std::string& out) {
  static constexpr char digits[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the run not yet copied; runs are appended whole rather than byte by byte. For a"b the
  // quote at index 1 flushes a and moves this to 2, and the append after the loop copies b.
  std::size_t plain_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!escaped_bytes[c]) continue;
    out.append(text.substr(plain_start, i - plain_start));
    plain_start = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0f]);
    }
  }
  out.append(text.substr(plain_start));
  out.push_back('"');
}

void append_double(double number, std::string& out) {
  if (std::isnan(number)) {
    out.append("null");
    return;
  }
  // JSON has no infinity. This exponent is valid number syntax but far beyond the range of a
  // double.
  if (std::isinf(number)) {
    out.append(number > 0 ? "1e99999" : "-1e99999");
    return;
  }
  char buffer[32];
  const auto [end, error] = std::to_chars(std::begin(buffer), std::end(buffer), number);
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  out.append(text);
  // to_chars gives 1.0 as "1", which would read back as an integer; "1e+30" already has its
  // exponent and stays as it is.
  if (text.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

template <typename Integer>
void append_integer(Integer number, std::string& out) {
  // The longest 64-bit values, signed or unsigned, take 20 characters.
  char buffer[24];
  const auto [end, error] = std::to_chars(std::begin(buffer), std::end(buffer), number);
  out.append(buffer, end);
}

}  // namespace

void append_json(const boost::json::value& value, std::string& out) {
  switch (value.kind()) {
    case boost::json::kind::null: out.append("null"); break;
    case boost::json::kind::bool_: out.append(value.get_bool() ? "true" : "false"); break;
    case boost::json::kind::int64: append_integer(value.get_int64(), out); break;
    case boost::json::kind::uint64: append_integer(value.get_uint64(), out); break;
    case boost::json::kind::double_: append_double(value.get_double(), out); break;
    case boost::json::kind::string: append_string(value.get_string(), out); break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_json(element, out);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& member : value.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(member.key(), out);
        out.push_back(':');
        append_json(member.value(), out);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string write_json(const boost::json::value& value) {
  // Most messages fit at once; growing from empty would copy a small one several times.
  constexpr std::size_t usual_message_bytes = 512;
  std::string out;
  out.reserve(usual_message_bytes);
  append_json(value, out);
  return out;
}

}  // namespace korvane
