#include "http/server.hpp"

#include "http/discard_body.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>

namespace korvane::http {
namespace {

constexpr std::size_t first_read_bytes = 4096;
// After refusing a request mid-body, how long and how much the relay keeps reading so that the
// client receives the refusal instead of a connection reset.
constexpr std::chrono::milliseconds linger_time{2'000};
constexpr std::size_t linger_bytes = 4 * 1024 * 1024;
// Accepting pauses this long when the process is out of descriptors or memory, instead of spinning.
constexpr std::chrono::milliseconds accept_backoff{50};

bool is_protocol_error(const beast::error_code& error) {
  return error.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         error != bhttp::error::end_of_stream && error != bhttp::error::partial_message;
}

net::awaitable<void> close_gracefully(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(net::socket_base::shutdown_send, ignored);
  stream.expires_after(linger_time);
  std::array<char, 8192> drain;
  std::size_t drained = 0;
  while (drained < linger_bytes) {
    auto [error, bytes] = co_await stream.async_read_some(net::buffer(drain), as_result);
    if (error) break;
    drained += bytes;
  }
  stream.close();
}

net::awaitable<bool> write_response(beast::tcp_stream& stream, const Response& response,
                                    unsigned version, bool keep_alive, bool is_head,
                                    std::chrono::milliseconds time_limit) {
  bhttp::response<bhttp::span_body<const char>> message;
  message.result(response.status);
  message.version(version);
  for (const auto& field : response.headers) message.insert(field.name_string(), field.value());
  const std::string_view payload = response.payload();
  message.keep_alive(keep_alive);
  message.content_length(payload.size());
  if (!is_head) message.body() = {payload.data(), payload.size()};
  stream.expires_after(time_limit);
  auto [error, bytes] = co_await bhttp::async_write(stream, message, as_result);
  co_return !error;
}

// Answers a request the connection cannot go on from, then closes it.
net::awaitable<void> refuse(beast::tcp_stream& stream, Status status, std::string text,
                            std::chrono::milliseconds time_limit) {
  const Response response = text_response(status, std::move(text));
  if (co_await write_response(stream, response, 11, false, false, time_limit)) {
    co_await close_gracefully(stream);
  }
}

net::awaitable<void> refuse_after_read_error(beast::tcp_stream& stream, const beast::error_code& error,
                                             const ServerLimits& limits) {
  if (error == bhttp::error::header_limit) {
    co_await refuse(stream, Status::request_header_fields_too_large, "request headers are too large",
                    limits.write_time);
  } else if (error == bhttp::error::body_limit) {
    co_await refuse(stream, Status::payload_too_large, "request body is too large", limits.write_time);
  } else if (is_protocol_error(error)) {
    co_await refuse(stream, Status::bad_request, "malformed HTTP request", limits.write_time);
  }
}

net::awaitable<Response> run_handler(const Route& route, Request request) {
  try {
    co_return co_await route.handler(std::move(request));
  } catch (const std::exception&) {
    co_return text_response(Status::internal_server_error, "internal error");
  }
}

bool expects_continue(const bhttp::request_header<>& header) {
  return beast::iequals(header[bhttp::field::expect], "100-continue");
}

bool is_resource_exhaustion(const beast::error_code& error) {
  return error == net::error::no_descriptors || error == net::error::no_buffer_space ||
         error == net::error::no_memory || error.value() == ENFILE;
}

}  // namespace

net::awaitable<void> serve_connection(net::ip::tcp::socket socket, std::shared_ptr<const Router> router,
                                      ServerLimits limits) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  bool first_request = true;
  for (;;) {
    if (buffer.size() == 0) {
      stream.expires_after(first_request ? limits.header_time : limits.idle_time);
      auto [error, bytes] = co_await stream.async_read_some(buffer.prepare(first_read_bytes), as_result);
      if (error) co_return;
      buffer.commit(bytes);
    }
    first_request = false;

    stream.expires_after(limits.header_time);
    bhttp::request_parser<bhttp::empty_body> header_parser;
    header_parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
    header_parser.body_limit(boost::none);
    if (auto [error, bytes] = co_await bhttp::async_read_header(stream, buffer, header_parser, as_result);
        error) {
      co_await refuse_after_read_error(stream, error, limits);
      co_return;
    }

    const auto& header = header_parser.get();
    // A transfer coding other than a final "chunked" leaves the body's length unknown.
    if (header.count(bhttp::field::transfer_encoding) != 0 && !header_parser.chunked()) {
      co_await refuse(stream, Status::bad_request, "malformed HTTP request", limits.write_time);
      co_return;
    }
    const unsigned version = header.version();
    const bool keep_alive = header.keep_alive();
    const RouteLookup lookup = router->find(target_path(header.target()), header.method());
    const bool reads_body = lookup.route != nullptr && lookup.route->body_use == BodyUse::read;

    const auto declared_length = header_parser.content_length();
    if (reads_body && declared_length && *declared_length > limits.body_bytes) {
      co_await refuse(stream, Status::payload_too_large, "request body is too large", limits.write_time);
      co_return;
    }
    if (expects_continue(header) && !header_parser.is_done()) {
      stream.expires_after(limits.write_time);
      bhttp::response<bhttp::empty_body> go_on{Status::continue_, version};
      if (auto [error, bytes] = co_await bhttp::async_write(stream, go_on, as_result); error) co_return;
    }

    Request request;
    stream.expires_after(limits.body_time);
    if (reads_body) {
      bhttp::request_parser<bhttp::string_body> body_parser(std::move(header_parser));
      body_parser.body_limit(limits.body_bytes);
      if (auto [error, bytes] = co_await bhttp::async_read(stream, buffer, body_parser, as_result); error) {
        co_await refuse_after_read_error(stream, error, limits);
        co_return;
      }
      request = body_parser.release();
    } else {
      bhttp::request_parser<DiscardBody> discard_parser(std::move(header_parser));
      if (auto [error, bytes] = co_await bhttp::async_read(stream, buffer, discard_parser, as_result);
          error) {
        co_await refuse_after_read_error(stream, error, limits);
        co_return;
      }
      request = Request(std::move(discard_parser.release().base()));
    }

    Response response;
    if (lookup.route != nullptr) {
      response = co_await run_handler(*lookup.route, std::move(request));
    } else if (lookup.allow != nullptr) {
      response = empty_response(Status::method_not_allowed);
      response.headers.set(bhttp::field::allow, *lookup.allow);
    } else {
      response = empty_response(Status::not_found);
    }

    if (response.upgrade) {
      // The upgraded connection runs on its own, so nothing of this loop is kept alive for it.
      stream.expires_never();
      const auto executor = stream.get_executor();
      net::co_spawn(executor, response.upgrade(std::move(stream)), net::detached);
      co_return;
    }
    const bool keep_open = keep_alive && response.status != Status::internal_server_error;
    if (!co_await write_response(stream, response, version, keep_open, lookup.is_head, limits.write_time)) {
      co_return;
    }
    if (!keep_open) {
      co_await close_gracefully(stream);
      co_return;
    }
  }
}

net::awaitable<void> accept_connections(net::ip::tcp::acceptor acceptor,
                                        std::shared_ptr<const Router> router, ServerLimits limits) {
  net::steady_timer backoff(acceptor.get_executor());
  for (;;) {
    auto [error, accepted] =
        co_await acceptor.async_accept(net::make_strand(acceptor.get_executor()), as_result);
    if (error == net::error::operation_aborted) co_return;
    if (error) {
      if (is_resource_exhaustion(error)) {
        backoff.expires_after(accept_backoff);
        co_await backoff.async_wait(as_result);
      }
      continue;
    }
    net::ip::tcp::socket socket(std::move(accepted));
    beast::error_code ignored;
    socket.set_option(net::ip::tcp::no_delay(true), ignored);
    const auto executor = socket.get_executor();
    net::co_spawn(executor, serve_connection(std::move(socket), router, limits), net::detached);
  }
}

}  // namespace korvane::http
