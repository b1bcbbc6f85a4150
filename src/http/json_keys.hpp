#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane::http {

// The member names of a top-level JSON object in the order written, repeats included (a parsed
// value keeps only one of a repeated name). Empty for anything that is not a well-formed object.
std::vector<std::string> top_level_keys(std::string_view json_text);

}  // namespace korvane::http
