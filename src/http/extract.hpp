#pragma once

#include "http/response.hpp"
#include "http/urlencoded.hpp"
#include "util/result.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <span>
#include <string_view>

namespace korvane::http {

// The extracted value, or the HTTP layer's rejection to answer instead.
template <typename T>
using Extracted = Result<T, Response>;

// Query string: 400 when it does not fit the rules.
Extracted<DecodedFields> extract_query(const Request& request, std::span<const FieldRule> rules);

// Form body: 415 without the form content type, 422 when the body does not fit the rules.
Extracted<DecodedFields> extract_form(const Request& request, std::span<const FieldRule> rules);

// JSON body: 415 without a JSON content type, 400 for a syntax error.
Extracted<boost::json::value> extract_json(const Request& request);

enum class JsonKind { string, string_array };

// A member of a JSON object body. An optional member may be absent or null.
struct JsonMemberRule {
  std::string_view name;
  JsonKind kind;
  bool required;
};

// JSON object body: as extract_json, then 422 when the body is not an object, a known member is
// given twice, a required member is missing, or a member has the wrong type. Other members are
// ignored.
Extracted<boost::json::object> extract_json_object(const Request& request,
                                                   std::span<const JsonMemberRule> rules);

}  // namespace korvane::http
