#pragma once

#include "util/result.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::http {

struct FieldRule {
  std::string_view name;
  bool required;
};

// The known fields of a query string or form body, each present at most once.
class DecodedFields {
 public:
  // The field's value, or null when it was not sent.
  const std::string* find(std::string_view name) const;
  // A copy of the field's value, or nothing when it was not sent.
  std::optional<std::string> value_of(std::string_view name) const;
  // A field whose rule is `required`: the extractor has checked that it is there.
  const std::string& required(std::string_view name) const;

 private:
  friend Result<DecodedFields, std::string> decode_fields(std::string_view, std::span<const FieldRule>);
  std::vector<std::pair<std::string_view, std::string>> values_;
};

// Decodes "name=value&…" (percent escapes, "+" as a space) into the fields named by the rules.
// Unknown fields are ignored. The error text names what does not fit: a malformed escape or a
// value that is not UTF-8, a known field given twice, or a required field missing.
Result<DecodedFields, std::string> decode_fields(std::string_view encoded, std::span<const FieldRule> rules);

}  // namespace korvane::http
