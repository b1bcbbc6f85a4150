#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// Every byte except ASCII letters, digits, "-", ".", "_" and "~" becomes "%" and two
// upper-case hexadecimal digits (a space becomes "%20").
std::string percent_encode(std::string_view text);

// Decodes "%XX" escapes, and "+" as a space when `plus_is_space` (form and query encoding).
// Nothing for a malformed escape or a result that is not valid UTF-8.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

}  // namespace korvane
