#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// One entry of the operator's extra redirect hosts: an exact host, or with `wildcard` every
// proper subdomain of `name`.
struct HostPattern {
  std::string name;
  bool wildcard = false;

  bool operator==(const HostPattern&) const = default;
};

struct ParsedHosts {
  std::vector<HostPattern> patterns;
  std::vector<std::string> warnings;  // log lines, without the "[relay] " prefix
};

ParsedHosts parse_extra_hosts(std::string_view text, bool allow_wildcards);
std::string describe_extra_hosts(std::span<const HostPattern> patterns);

// A dotted DNS name: 1 to 253 bytes, at least two labels of 1 to 63 letters, digits or "-",
// none beginning or ending with "-".
bool is_hostname(std::string_view text);

}  // namespace korvane
