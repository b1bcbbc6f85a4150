#include "device/device_sink.hpp"

#include "http/types.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <vector>

namespace korvane {
namespace {

namespace net = boost::asio;
using http::as_result;

// Waits for this writer's turn on the socket (FIFO).
net::awaitable<void> take_write_turn(DeviceSink& sink) {
  co_await sink.write_turn.async_send(boost::system::error_code{}, as_result);
}

void release_write_turn(DeviceSink& sink) {
  sink.write_turn.try_receive([](boost::system::error_code) {});
}

net::awaitable<bool> write_on_link_runtime(std::shared_ptr<DeviceSink> sink, std::string text) {
  co_await take_write_turn(*sink);
  sink->socket.text(true);
  // A write the device does not take in time is abandoned half-way: the stream can only be closed
  // then. The timer and the write share the link's runtime, so `finished` is all the ordering needed.
  auto finished = std::make_shared<bool>(false);
  net::steady_timer limit(sink->socket.get_executor(), device_send_time_limit);
  limit.async_wait([sink, finished](boost::system::error_code error) {
    if (error || *finished) return;
    boost::beast::error_code ignored;
    boost::beast::get_lowest_layer(sink->socket).socket().close(ignored);
  });
  auto [error, written] = co_await sink->socket.async_write(net::buffer(text), as_result);
  *finished = true;
  limit.cancel();
  release_write_turn(*sink);
  co_return !error;
}

net::awaitable<void> close_replaced_link(std::shared_ptr<DeviceSink> sink, std::shared_ptr<PendingRequests> pending) {
  sink->replaced = true;
  fail_pending(*pending);
  co_await take_write_turn(*sink);
  co_await sink->socket.async_close(boost::beast::websocket::close_reason{}, as_result);
  release_write_turn(*sink);
}

}  // namespace

net::awaitable<bool> send_frame(std::shared_ptr<DeviceSink> sink, std::string text) {
  const auto executor = sink->socket.get_executor();
  co_return co_await net::co_spawn(executor, write_on_link_runtime(std::move(sink), std::move(text)),
                                   net::use_awaitable);
}

void fire_close_signal(const DeviceLink& link) {
  if (link.close_signal->fired.exchange(true)) return;
  net::co_spawn(link.sink->socket.get_executor(), close_replaced_link(link.sink, link.pending), net::detached);
}

void fail_pending(PendingRequests& pending) {
  std::vector<PendingRequest> failed;
  {
    std::lock_guard lock(pending.mutex);
    failed.reserve(pending.entries.size());
    for (auto& [relay_id, request] : pending.entries) failed.push_back(std::move(request));
    pending.entries.clear();
  }
  // Dropping the entries, outside the lock, closes every reply channel.
}

}  // namespace korvane
