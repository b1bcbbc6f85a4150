#include "util/log.hpp"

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
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(escape_for_log(input), expected);
}

TEST(LogLine, WritesOnePrefixedLineWithOutsideValuesEscaped) {
  ::testing::internal::CaptureStderr();
  log_line("device ", outside("dev\nice"), " sent ", 42, " bytes");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[relay] device dev\\x0aice sent 42 bytes\n");
}

}  // namespace
}  // namespace korvane
