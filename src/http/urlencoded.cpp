/*
 * Turns a query string or form body into a short list of decoded fields that lookups scan in
 * order. decode_fields fills the list and checks it against the rules, and the accessors only read
 * it. Stored names are views borrowed from the rules, so the text behind the rules must outlive
 * the result.
 */
#include "http/urlencoded.hpp"

#include "util/percent.hpp"

#include <algorithm>
#include <stdexcept>

namespace korvane::http {

const std::string* DecodedFields::find(std::string_view name) const {
  for (const auto& [field, value] : values_) {
    if (field == name) return &value;
  }
  return nullptr;
}

std::optional<std::string> DecodedFields::value_of(std::string_view name) const {
  const std::string* value = find(name);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

const std::string& DecodedFields::required(std::string_view name) const {
  const std::string* value = find(name);
  if (value == nullptr) throw std::logic_error("required field was not extracted");
  return *value;
}

Result<DecodedFields, std::string> decode_fields(std::string_view encoded, std::span<const FieldRule> rules) {
  DecodedFields fields;
  while (!encoded.empty()) {
    const auto amp = encoded.find('&');
    const std::string_view piece = encoded.substr(0, amp);
    // The last piece has no "&" after it; adding 1 to npos would wrap to 0 and read the same piece
    // again.
    encoded = amp == std::string_view::npos ? std::string_view{} : encoded.substr(amp + 1);
    if (piece.empty()) continue;

    const auto eq = piece.find('=');
    const auto name = percent_decode(piece.substr(0, eq), true);
    const auto value =
        percent_decode(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1), true);
    // Decoding comes before the rule lookup, so a malformed unknown field fails the whole input
    // too.
    if (!name || !value) return std::string("malformed percent-encoding or text that is not UTF-8");

    const auto rule = std::find_if(rules.begin(), rules.end(),
                                   [&](const FieldRule& r) { return r.name == *name; });
    if (rule == rules.end()) continue;
    if (fields.find(rule->name) != nullptr) return "field " + std::string(rule->name) + " given twice";
    fields.values_.emplace_back(rule->name, std::move(*value));
  }
  for (const FieldRule& rule : rules) {
    // Only absence counts as missing: "name" and "name=" both store an empty value and pass.
    if (rule.required && fields.find(rule.name) == nullptr) {
      return "missing field " + std::string(rule.name);
    }
  }
  return fields;
}

}  // namespace korvane::http
