/*
 * Checks what the logger writes when text comes from elsewhere. One test feeds escape_for_log a
 * table directly; the others run log_line with values wrapped in outside() and compare the whole
 * captured line, prefix and newline included. Those tests call capture_log before logging and
 * captured_log after it.
 */
#include "util/log.hpp"

#include "support/captured_log.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(LogEscape, ControlCharactersAndBrokenUtf8CannotForgeLines) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain text", "plain text"},
      {"a\nb", "a\\x0ab"},
      {"x\r\n[relay] forged", "x\\x0d\\x0a[relay] forged"},
      {"tab\there", "tab\\x09here"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"\xC2\x85next-line", "\\u0085next-line"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"bad\xFF\xC3", "bad\\xff\\xc3"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", "line\\u2028para\\u2029"},
      {"\xE2\x80\xAE" "evil\xE2\x80\xAA" "x\xE2\x81\xA6" "y\xE2\x81\xA9", "\\u202eevil\\u202ax\\u2066y\\u2069"},
      {"\xE2\x80\xA7 \xE2\x80\xAF \xE2\x81\xA5 \xE2\x81\xAA", "\xE2\x80\xA7 \xE2\x80\xAF \xE2\x81\xA5 \xE2\x81\xAA"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(escape_for_log(input), expected);
}

TEST(LogLine, OutsideValuesAreCutToTheirFirst256BytesOfWholeCharacters) {
  const std::string e_acute = "\xC3\xA9";
  // The limit counts input bytes before escaping: 300 newlines give 256 escapes and 44 bytes left
  // over. A character crossing the limit is dropped whole, so 255 letters plus a two-byte
  // character report 2 more bytes.
  const struct {
    std::string value;
    std::string logged;
  } cases[] = {
      {std::string(256, 'm'), std::string(256, 'm')},
      {std::string(1'000'000, 'm'), std::string(256, 'm') + "...(999744 more bytes)"},
      {std::string(255, 'm') + e_acute, std::string(255, 'm') + "...(2 more bytes)"},
      {std::string(254, 'm') + e_acute + "x", std::string(254, 'm') + e_acute + "...(1 more bytes)"},
      {std::string(300, '\n'), escape_for_log(std::string(256, '\n')) + "...(44 more bytes)"},
  };
  for (const auto& c : cases) {
    testing::capture_log();
    log_line("method ", outside(c.value), " end");
    EXPECT_EQ(testing::captured_log(), "[relay] method " + c.logged + " end\n") << c.value.size();
  }
}

TEST(LogLine, WritesOnePrefixedLineWithOutsideValuesEscaped) {
  testing::capture_log();
  log_line("device ", outside("dev\nice"), " sent ", 42, " bytes");
  EXPECT_EQ(testing::captured_log(), "[relay] device dev\\x0aice sent 42 bytes\n");
}

}  // namespace
}  // namespace korvane
