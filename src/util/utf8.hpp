#pragma once

#include <cstddef>
#include <string_view>

namespace korvane {

// The length of the well-formed UTF-8 sequence that starts at `at` (1 for ASCII), or 0 when the
// bytes there are not one (overlong forms, surrogates and code points above U+10FFFF included).
std::size_t utf8_sequence_at(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);

// The first `characters` characters (code points) of valid UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t characters);

}  // namespace korvane
