/*
 * Lists the member names of a top-level JSON object by running an event parser that builds no
 * value, which is how repeated names survive. top_level_keys drives the parser, and KeyCollector
 * tracks nesting and stores a name only directly inside the outermost container. The result is
 * used only when parsing succeeds and that container is an object.
 */
#include "http/json_keys.hpp"

#include "util/json_reader.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <cstdint>

namespace korvane::http {
namespace {

using boost::json::string_view;
using boost::system::error_code;

// The parser requires this set of constants and callbacks from its handler. The callbacks all
// return true, so parsing is stopped only by the parser's own errors, and the limits are set to
// the largest size_t.
struct KeyCollector {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::vector<std::string> keys;
  // A name may arrive in pieces; on_key_part gathers them here until on_key brings the last one.
  std::string partial_key;
  // The number of objects and arrays now open. In {"a":{"b":1},"a":2} both "a" names are seen at
  // depth 1 and "b" at depth 2, so the result is "a", "a".
  int depth = 0;
  bool top_is_object = false;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    // Tested before the increment, so an object inside a top-level array does not count.
    if (depth == 0) top_is_object = true;
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth;
    return true;
  }
  bool on_array_begin(error_code&) {
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth;
    return true;
  }
  bool on_key_part(string_view part, std::size_t, error_code&) {
    if (depth == 1) partial_key.append(part.data(), part.size());
    return true;
  }
  bool on_key(string_view part, std::size_t, error_code&) {
    if (depth == 1) {
      partial_key.append(part.data(), part.size());
      keys.push_back(std::move(partial_key));
      // Gives the moved-from string a known empty state before the next name is appended.
      partial_key.clear();
    }
    return true;
  }
  bool on_string_part(string_view, std::size_t, error_code&) { return true; }
  bool on_string(string_view, std::size_t, error_code&) { return true; }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, string_view, error_code&) { return true; }
  bool on_uint64(std::uint64_t, string_view, error_code&) { return true; }
  bool on_double(double, string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

}  // namespace

std::vector<std::string> top_level_keys(std::string_view json_text) {
  boost::json::parse_options options;
  options.max_depth = json_max_depth;
  boost::json::basic_parser<KeyCollector> parser(options);
  error_code error;
  // The first argument says that no more input follows, so text that breaks off early is an error.
  parser.write_some(false, json_text.data(), json_text.size(), error);
  // Names collected before an error are discarded, so a caller never gets a partial list.
  if (error || !parser.handler().top_is_object) return {};
  return std::move(parser.handler().keys);
}

}  // namespace korvane::http
