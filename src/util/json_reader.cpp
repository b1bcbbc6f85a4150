#include "util/json_reader.hpp"

#include <boost/json/parse.hpp>

namespace korvane {

boost::json::value parse_json(std::string_view text, boost::system::error_code& error) {
  boost::json::parse_options options;
  options.max_depth = json_max_depth;
  return boost::json::parse(text, error, {}, options);
}

}  // namespace korvane
