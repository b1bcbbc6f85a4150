// Raw bytes as one HTTP request: Beast's parser under the server's limits, then the relay's
// router and whichever handler the request reaches.
#include "http/server.hpp"
#include "app/routes.hpp"
#include "run_handler.hpp"

#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const RelayState state = memory("https://relay.example");
  static const auto router = build_router(std::make_shared<const RelayState>(state));

  http::bhttp::request_parser<http::bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(http::max_header_bytes));
  parser.body_limit(http::max_body_bytes);
  parser.eager(true);
  boost::system::error_code error;
  parser.put(boost::asio::buffer(data, size), error);
  if (!error && !parser.is_done()) parser.put_eof(error);
  if (error || !parser.is_done()) return 0;

  http::Request request = parser.release();
  const http::RouteLookup lookup = router->find(http::target_path(request.target()), request.method());
  if (lookup.route != nullptr) fuzzing::run_to_completion(lookup.route->handler(std::move(request)));
  // Every map stays bounded however long this runs; move time so windows and codes expire.
  state.clock->advance(std::chrono::minutes(11));
  return 0;
}
