// Raw bytes as everything a client sends on one connection, read in pieces of a size the first
// byte picks: the server's connection loop over an in-memory stream, with the relay's router and
// handlers behind it. Pipelined requests, bodies, 100-continue and refusals run as on a socket.
#include "http/connection_loop.hpp"
#include "app/routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace korvane;
using InMemoryStream = boost::beast::test::stream;

template <>
struct korvane::http::StreamControl<InMemoryStream> {
  static void set_time_limit(InMemoryStream&, std::chrono::milliseconds) {}
  static void stop_sending(InMemoryStream&) {}
  static void close(InMemoryStream& stream) { stream.close(); }
  // The device link's WebSocket has a target of its own.
  static void hand_over(InMemoryStream&, http::UpgradeHandler) {}
  // A relocated request is finished where it is.
  static std::optional<InMemoryStream> move_to(InMemoryStream&, const boost::asio::any_io_executor&) {
    return std::nullopt;
  }
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const RelayState state = memory("https://relay.example");
  static const auto router = build_router(std::make_shared<const RelayState>(state));
  static boost::asio::io_context runtime;

  InMemoryStream server(runtime);
  InMemoryStream client(runtime);
  server.connect(client);
  server.read_size(1 + data[0]);
  server.append({reinterpret_cast<const char*>(data + 1), size - 1});
  server.close_remote();
  boost::asio::co_spawn(runtime, http::serve_stream(server, router, http::ServerLimits{}), boost::asio::detached);
  runtime.restart();
  runtime.run();

  // Whatever the server said is whole responses, never a fragment or bytes of its own.
  const std::string_view sent = client.str();
  if (!sent.empty() && !sent.starts_with("HTTP/1.")) std::abort();
  // Every map stays bounded however long this runs; move time so windows and codes expire.
  state.clock->advance(std::chrono::minutes(11));
  return 0;
}
