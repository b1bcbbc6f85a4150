/*
 * Reads the operator's comma-separated redirect hosts into patterns, and turns patterns back into
 * text for display. parse_extra_hosts trims and lower-cases each piece, splits off a leading "*."
 * and lets is_hostname judge the rest. A bad entry yields a warning and the others still count.
 */
#include "config/extra_hosts.hpp"

#include <algorithm>

namespace korvane {
namespace {

std::string_view trim_white_space(std::string_view text) {
  constexpr std::string_view white = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(white);
  if (first == std::string_view::npos) return {};
  // A first character was found, so the search for the last one cannot fail.
  return text.substr(first, text.find_last_not_of(white) - first + 1);
}

bool is_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

bool is_hostname(std::string_view text) {
  if (text.empty() || text.size() > 253 || text.find('.') == std::string_view::npos) return false;
  for (;;) {
    // Each label is checked up to its dot, so "a..b" and "a.b." both fail on an empty label.
    const auto dot = text.find('.');
    if (!is_label(text.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

ParsedHosts parse_extra_hosts(std::string_view text, bool allow_wildcards) {
  ParsedHosts parsed;
  for (;;) {
    const auto comma = text.find(',');
    const std::string_view piece = trim_white_space(text.substr(0, comma));
    // Empty pieces, as in "a.example,,b.example", are skipped without a warning.
    if (!piece.empty()) {
      std::string entry(piece);
      std::transform(entry.begin(), entry.end(), entry.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      });
      // Warnings give the entry's length, "*." included, in place of its text.
      const std::string length = std::to_string(entry.size());
      const bool wildcard = entry.starts_with("*.");
      if (wildcard && !allow_wildcards) {
        parsed.warnings.push_back("refusing KORVANE_RELAY_EXTRA_REDIRECT_HOSTS wildcard entry of " +
                                  length +
                                  " characters: set KORVANE_RELAY_ALLOW_WILDCARD_HOSTS=1 to allow wildcards");
      } else {
        // "*.Example.com" becomes the name "example.com" with wildcard set; "*.com" leaves "com",
        // which has no dot and is turned down.
        std::string name = wildcard ? entry.substr(2) : entry;
        if (is_hostname(name)) {
          parsed.patterns.push_back(HostPattern{std::move(name), wildcard});
        } else {
          parsed.warnings.push_back("ignoring KORVANE_RELAY_EXTRA_REDIRECT_HOSTS entry of " + length +
                                    " characters: not an exact host or *.suffix");
        }
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return parsed;
}

std::string describe_extra_hosts(std::span<const HostPattern> patterns) {
  if (patterns.empty()) return "none";
  std::string description;
  for (const HostPattern& pattern : patterns) {
    if (!description.empty()) description += ", ";
    if (pattern.wildcard) description += "*.";
    description += pattern.name;
  }
  return description;
}

}  // namespace korvane
