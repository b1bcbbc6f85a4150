#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace korvane {

// A value that came from a client or a device. Its control characters, the Unicode line
// separators and bidirectional controls, and bytes that are not UTF-8 are escaped when it is
// logged, so nobody can forge, break or disguise a log line; and it is cut to its first
// `logged_value_bytes`, with a note of how much was left out.
struct OutsideText {
  std::string_view text;
};
inline OutsideText outside(std::string_view text) { return {text}; }

inline constexpr std::size_t logged_value_bytes = 256;

std::string escape_for_log(std::string_view text);
void append_escaped_for_log(std::string_view text, std::string& out);
// The value escaped and cut as a log line shows it.
void append_outside_value(std::string_view text, std::string& out);

namespace log_detail {
inline void append(std::string& line, std::string_view text) { line.append(text); }
inline void append(std::string& line, const char* text) { line.append(text); }
inline void append(std::string& line, OutsideText value) { append_outside_value(value.text, line); }
template <std::integral Number>
void append(std::string& line, Number number) {
  char digits[24];
  line.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}
// The thread's line under construction, cleared and started with "[relay] ": a line is built where
// the last one was, so that logging allocates nothing once a thread's lines have found their size.
std::string& new_line();
// Ends the thread's line and writes it.
void write_line();
}  // namespace log_detail

// Writes "[relay] " followed by the parts and a newline to standard error. A line is written whole,
// so lines from different threads never interleave, and each thread's lines come out in order.
// The writing is done by a thread of its own, which never holds up the caller (see log_writer.hpp).
// On a thread that batches its lines (a runtime's, see log_batch.hpp) the line goes to it with the
// others of the same turn of its event loop once that turn's handlers have run; on any other
// thread it goes to it at once.
template <typename... Parts>
void log_line(const Parts&... parts) {
  std::string& line = log_detail::new_line();
  (log_detail::append(line, parts), ...);
  log_detail::write_line();
}

}  // namespace korvane
