#include "device/link_closing.hpp"

#include "device/device_sink.hpp"
#include "http/polling.hpp"
#include "http/types.hpp"
#include "util/task_failure.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <mutex>

namespace korvane {
namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;

// What a departing relay tells a device whose link still carries calls: open a new link now, and
// answer the calls under way on this one.
constexpr std::string_view relink_request = R"({"korvane_relay_control":"relink"})";
// How often a closing link looks whether its last call has its answer. A call ends in one of
// several places (its reply, its time limit, its client leaving); looking is cheaper than telling.
constexpr std::chrono::milliseconds answered_check_period{50};

net::awaitable<void> close_once_answered(std::shared_ptr<DeviceLink> link) {
  co_await http::poll_until([&link] { return !carries_calls(link->pending); }, answered_check_period);
  const websocket::close_reason reason = link->state.load() == LinkState::replaced
                                             ? websocket::close_reason{}
                                             : websocket::close_reason{websocket::close_code::going_away};
  co_await send_close(link->sink, reason);
}

net::awaitable<void> depart_once_answered(std::shared_ptr<DeviceLink> link) {
  if (carries_calls(link->pending)) send_frame(*link->sink, relink_request);
  co_await close_once_answered(std::move(link));
}

void on_link_runtime(std::shared_ptr<DeviceLink> link, net::awaitable<void> (*closing)(std::shared_ptr<DeviceLink>)) {
  const auto link_runtime = link->sink->socket.get_executor();
  net::co_spawn(link_runtime, closing(std::move(link)), LogTaskFailure{"closing a device link"});
}

}  // namespace

void cut(const std::shared_ptr<DeviceLink>& link) {
  const std::weak_ptr<DeviceSink> sink = link->sink;
  net::post(link->sink->socket.get_executor(), [sink] {
    if (const auto open = sink.lock()) {
      open->socket.next_layer().close_socket();
    }
  });
}

bool carries_calls(PendingRequests& pending) {
  std::lock_guard lock(pending.mutex);
  return !pending.entries.empty();
}

void retire_replaced(std::shared_ptr<DeviceLink> link) {
  // A departing link is already closing; it closes as a replaced one now.
  if (link->state.exchange(LinkState::replaced) != LinkState::open) return;
  on_link_runtime(std::move(link), close_once_answered);
}

void close_if_claimed_elsewhere(DeviceLinks& links, std::string_view device_id, std::string_view newer_epoch) {
  if (auto older = links.take_older(device_id, newer_epoch)) retire_replaced(std::move(older));
}

void depart(std::shared_ptr<DeviceLink> link) {
  auto open = LinkState::open;
  if (!link->state.compare_exchange_strong(open, LinkState::departing)) return;
  on_link_runtime(std::move(link), depart_once_answered);
}

}  // namespace korvane
