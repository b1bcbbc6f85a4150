#include "util/json_reader.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

namespace korvane {

boost::json::value parse_json(std::string_view text, boost::system::error_code& error,
                              boost::json::storage_ptr storage) {
  boost::json::parse_options options;
  options.max_depth = json_max_depth;
  return boost::json::parse(text, error, std::move(storage), options);
}

boost::json::storage_ptr message_storage() {
  // Room for a usual request with the scope stamped into it; a larger message takes further blocks.
  constexpr std::size_t first_block_bytes = 2048;
  return boost::json::make_shared_resource<boost::json::monotonic_resource>(first_block_bytes);
}

}  // namespace korvane
