#include "mcp/pipeline.hpp"

#include "device/device_link.hpp"
#include "device/forwarding.hpp"
#include "device/handshake.hpp"
#include "device/live_bridge.hpp"
#include "device/offline.hpp"
#include "mcp/auth.hpp"
#include "mcp/call_plan.hpp"
#include "mcp/hop.hpp"
#include "mcp/modern_ladder.hpp"
#include "mcp/modern_shape.hpp"
#include "mcp/param_headers.hpp"
#include "mcp/policy.hpp"
#include "mcp/reply_cache.hpp"
#include "mcp/routing.hpp"
#include "mcp/sessions.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "util/jsonrpc.hpp"
#include "util/log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <memory>

namespace korvane {
namespace {

using http::Status;
namespace json = boost::json;

constexpr std::size_t logged_device_id_characters = 8;
static_assert(max_mcp_message_bytes == 1'048'576, "the refusal of a larger message says 1 MB");

// What one POST carries through the pipeline once it is known to be a JSON-RPC message. It is
// handed from step to step on the heap: coroutine frames too large for Asio's frame cache would
// each cost a fresh allocation.
struct McpCall {
  std::shared_ptr<const RelayState> state;
  Grant grant;
  Instant started;
  std::size_t bytes_in;
  json::value message;
  std::string method;
  std::optional<json::value> id;
  std::optional<std::string> session_id;
  std::string label;
  bool live_only = false;
  std::shared_ptr<DeviceLink> linked;
  // Which revision the message speaks, and for the newer one the first of its checks it fails.
  CallEra era = CallEra::legacy;
  std::optional<LadderRefusal> ladder_refusal;
  // Set for a modern request forwarded to the device: its client calls it off by leaving.
  std::shared_ptr<ClientDeparture> departure;
  // The Mcp-Param-* headers of a modern "tools/call".
  ParamHeaders param_headers;
};

bool is_live_only(const Grant& grant) {
  return grant.device_id.size() == 64 && std::all_of(grant.device_id.begin(), grant.device_id.end(),
                                                      [](char c) { return c == '0'; });
}

// What a session id is bound to. A session opened while the device has no link names that state
// instead, so that it ends when the device links.
std::string_view session_epoch(const McpCall& call) {
  if (call.live_only) return live_only_binding;
  return call.linked ? std::string_view(call.linked->session_binding) : offline_binding;
}

http::Response json_answer(Status status, const json::value& reply) {
  return http::json_response(status, write_json(reply));
}

void count_usage(const McpCall& call, bool is_error, std::size_t reply_bytes) {
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(call.state->clock->now() - call.started);
  call.state->live->usage.record(UsageEvent{
      .connection = call.grant.connection,
      .label = call.label,
      .finished = call.state->clock->wall_now(),
      .latency_ms = latency.count() < 0 ? 0 : static_cast<std::uint64_t>(latency.count()),
      .bytes_in = call.bytes_in,
      .bytes_out = reply_bytes,
      .error = is_error,
  });
}

// A refusal that is counted as usage but is not a carried request.
http::Response counted_refusal(const McpCall& call, Status status, const json::value& reply) {
  std::string text = write_json(reply);
  count_usage(call, is_error_reply(reply), text.size());
  return http::json_response(status, std::move(text));
}

// Whether the reply answers an "initialize" with a result, and so opens a session.
bool opens_session(const McpCall& call, const json::value& reply) {
  return call.method == "initialize" && reply.is_object() && reply.get_object().contains("result");
}

// The reply that reached the end of the pipeline, as its text: counted, logged, and when it opens
// a session sent with a new session id.
http::Response final_answer(const McpCall& call, std::string text, bool is_error, bool with_new_session) {
  count_usage(call, is_error, text.size());
  log_line(outside(std::string_view(call.grant.device_id).substr(0, logged_device_id_characters)), " ",
           outside(call.method), " in ", call.bytes_in, "B out ", text.size(), "B");
  http::Response response = http::json_response(Status::ok, std::move(text));
  if (with_new_session) {
    std::string session_id = new_session_id(*call.state->session_key, call.grant.connection, session_epoch(call));
    call.state->live->sessions.record_use(call.grant.account, session_id, call.grant.connection,
                                          call.state->clock->now());
    response.headers.set("mcp-session-id", http::is_valid_header_value(session_id) ? session_id : "invalid-session-id");
  }
  return response;
}

http::Response final_answer(const McpCall& call, const json::value& reply) {
  return final_answer(call, write_json(reply), is_error_reply(reply), opens_session(call, reply));
}

http::Response refusal(const McpCall& call, const CallPlan& plan) {
  if (plan.action == CallAction::refuse_text) {
    if (plan.retry_after) return http::too_many_requests(plan.message, *plan.retry_after);
    return http::text_response(plan.status, plan.message);
  }
  const json::value reply = jsonrpc_error(call.id.value_or(nullptr), plan.code, plan.message, plan.reason);
  return plan.counted ? counted_refusal(call, plan.status, reply) : json_answer(plan.status, reply);
}

std::optional<std::string_view> header_value(const http::Request& request, std::string_view name) {
  const auto header = request.find(name);
  if (header == request.end()) return std::nullopt;
  return std::string_view(header->value().data(), header->value().size());
}

ProtocolHeaders protocol_headers(const http::Request& request) {
  return ProtocolHeaders{.version = header_value(request, "mcp-protocol-version"),
                         .method = header_value(request, "mcp-method"),
                         .name = header_value(request, "mcp-name")};
}

bool within_rate(const McpCall& call) {
  const Grant& grant = call.grant;
  // The device's windows of a connection that reaches no device are its account's.
  const WindowKey device_calls = call.live_only ? WindowKey{Limit::live_calls, grant.account}
                                                : WindowKey{Limit::device_calls, grant.device_id};
  const WindowKey device_burst = call.live_only ? WindowKey{Limit::live_burst, grant.account}
                                                : WindowKey{Limit::device_burst, grant.device_id};
  const WindowCheck windows[] = {{{Limit::account_calls, grant.account}, requests_per_account_minute, rate_window},
                                 {device_calls, requests_per_device_minute, rate_window},
                                 {device_burst, requests_per_device_burst, burst_window}};
  const bool allowed = call.state->live->windows.hit(windows, true, call.state->clock->now());
  if (!allowed) call.state->metrics->rate_limited.add(WindowKind::mcp_calls);
  return allowed;
}

SessionVerdict check_session(const McpCall& call) {
  if (call.method == "initialize") {
    const bool admitted = call.state->live->sessions.admit(call.grant.account, call.grant.connection,
                                                           call.state->clock->now());
    return admitted ? SessionVerdict::admitted : SessionVerdict::full;
  }
  if (!call.session_id) return SessionVerdict::missing;
  return session_valid(*call.state->session_key, *call.session_id, call.grant.connection, session_epoch(call))
             ? SessionVerdict::valid
             : SessionVerdict::unknown;
}

// Each check is made only once the ones before it passed: the windows count what they allow, and
// admitting a session ends the connection's older ones.
CallFacts gather_facts(const McpCall& call) {
  CallFacts facts{.grant = call.grant,
                  .method = call.method,
                  .has_id = call.id.has_value(),
                  .live_only = call.live_only,
                  .linked = call.linked != nullptr,
                  .within_rate = false,
                  .session = SessionVerdict::not_checked,
                  .tool = std::nullopt};
  const json::value* params = call.message.get_object().if_contains("params");
  if (call.method == "tools/call" && params != nullptr) facts.tool = tool_name(*params);
  facts.within_rate = call.grant.approved && within_rate(call);
  if (facts.within_rate && call.era == CallEra::legacy) facts.session = check_session(call);
  return facts;
}

// The relay's answer for a device that cannot give one, from what the device saved.
json::value offline_answer(const McpCall& call, SavedAnswers saved, bool may_have_run) {
  DeviceInfo info = device_info(std::move(saved), call.grant.scope);
  if (call.era == CallEra::legacy) {
    return offline_or_fallback(*call.id, call.grant, call.method, std::move(info), may_have_run);
  }
  const json::object* initialize = info.initialize_result ? info.initialize_result->if_object() : nullptr;
  const json::value server_info = initialize && server_info_of(*initialize) ? *server_info_of(*initialize) : nullptr;
  return reply_for_modern_client(offline_or_fallback(*call.id, call.grant, call.method, std::move(info), may_have_run),
                                 call.method, server_info.is_null() ? nullptr : &server_info);
}

// How the Mcp-Param-* headers of a modern "tools/call" fail the tool's input schema as the device
// last listed it (or the snapshot does), if they do.
std::optional<LadderRefusal> param_header_mismatch(const McpCall& call, const SavedAnswers& saved) {
  const json::value* params = call.message.get_object().if_contains("params");
  const auto tool = params ? tool_name(*params) : std::nullopt;
  const auto schema = tool ? tool_input_schema(saved, *tool) : std::nullopt;
  if (!schema) return std::nullopt;
  return check_param_headers(*schema, params->get_object().if_contains("arguments"), call.param_headers);
}

// Counts a modern request as waiting on its link for as long as it lives.
class ModernRequestWaiting {
 public:
  explicit ModernRequestWaiting(std::shared_ptr<DeviceLink> link) : link_(std::move(link)) {
    ++link_->modern_requests_waiting;
  }
  ModernRequestWaiting(const ModernRequestWaiting&) = delete;
  ModernRequestWaiting& operator=(const ModernRequestWaiting&) = delete;
  ~ModernRequestWaiting() { --link_->modern_requests_waiting; }

 private:
  std::shared_ptr<DeviceLink> link_;
};

// Before the first request of a client that skips "initialize", the relay gives the device its
// own, and saves the answer as it saves a client's.
http::net::awaitable<void> initialize_for_modern_clients(std::shared_ptr<LiveStores> live, std::shared_ptr<Backend> backend,
                                                         Grant grant, std::shared_ptr<DeviceLink> link,
                                                         std::chrono::milliseconds wait) {
  auto answer = co_await ensure_handshake(link, wait);
  if (!answer) co_return;
  if (auto saved = answers_to_save(live->reply_digests, link->answer_notes, grant, "initialize", *answer)) {
    co_await backend->save_answers(grant.device_id, std::move(*saved));
  }
}

// "server/discover", answered by the relay from the device's saved "initialize" answer.
http::net::awaitable<http::Response> answer_discover(std::unique_ptr<McpCall> owned_call) {
  McpCall& call = *owned_call;
  call.state->metrics->count_call(CallOutcome::offline, call.method, CallEra::modern);
  // A linked device speaks for itself: it gets the handshake first, so that its own answer is saved.
  if (call.linked && !handshake_done(*call.linked)) {
    co_await initialize_for_modern_clients(call.state->live, call.state->backend, call.grant, call.linked,
                                           call.state->device_waits.reply);
  }
  SavedAnswers saved = co_await call.state->backend->saved_answers(call.grant.device_id);
  const DeviceInfo info = device_info(std::move(saved), call.grant.scope);
  const json::object* initialize = info.initialize_result ? info.initialize_result->if_object() : nullptr;
  json::object reply;
  reply["jsonrpc"] = "2.0";
  reply["id"] = *call.id;
  reply["result"] = discover_result(initialize ? *initialize : json::object{});
  co_return final_answer(call, reply);
}

// A notification for a linked device, accepted whether or not it arrives.
http::Response forward_notification(McpCall& call) {
  DeviceLink& link = *call.linked;
  if (call.method == "notifications/cancelled") {
    boost::system::error_code missing;
    const json::value* request_id = call.message.find_pointer("/params/requestId", missing);
    const auto relay_id = request_id ? pending_relay_id(link, call.grant.connection, *request_id) : std::nullopt;
    if (relay_id) cancel_on_device(link, call.message, *relay_id);
  } else if (call.method.starts_with("notifications/")) {
    notify_device(link, call.message);
  }
  return http::empty_response(Status::accepted);
}

// The device's answer to a modern request, in its revision's shape: written into the device's text
// where it can be, through the document where it must.
http::Response modern_answer(const McpCall& call, DeviceReply reply) {
  const std::string server_info_text = handshake_server_info(*call.linked);
  if (auto shaped = reply_text_for_modern_client(reply.text, call.method, server_info_text)) {
    return final_answer(call, std::move(*shaped), reply.is_error, false);
  }
  boost::system::error_code unparsable;
  const json::value server_info = server_info_text.empty() ? json::value(nullptr) : parse_json(server_info_text, unparsable);
  json::value answer = reply.answer.is_null() ? parse_json(reply.text, unparsable) : std::move(reply.answer);
  return final_answer(call, reply_for_modern_client(std::move(answer), call.method,
                                                    server_info.is_null() ? nullptr : &server_info));
}

// A call handed to its device, with what counts it as waiting until its answer.
struct CallOnDevice {
  CallOnDevice(std::unique_ptr<McpCall> owned_call, Gauge& pending_requests)
      : call(std::move(owned_call)), waiting(std::in_place, pending_requests) {}

  std::unique_ptr<McpCall> call;
  std::optional<SentRequest> sent;  // none when the link took no more
  std::optional<GaugeRaise> waiting;
  std::optional<ModernRequestWaiting> modern_waiting;
};

// Hands the call to its device, from any runtime; its reply lands on `reply_runtime`.
http::net::awaitable<std::unique_ptr<CallOnDevice>> send_to_device(std::unique_ptr<McpCall> owned_call,
                                                                   http::net::any_io_executor reply_runtime) {
  McpCall& call = *owned_call;
  const bool modern = call.era == CallEra::modern;
  if (modern && !handshake_done(*call.linked)) {
    co_await initialize_for_modern_clients(call.state->live, call.state->backend, call.grant, call.linked,
                                           call.state->device_waits.reply);
  }
  // A newer link of the device may have taken over while the call got ready.
  if (call.linked->state.load() == LinkState::replaced) {
    if (auto newer = call.state->live->links.link_of(call.grant.device_id)) call.linked = std::move(newer);
  }
  // The message itself is not needed past this point; only its id, kept apart, is.
  json::value stamped = modern ? request_for_device(std::move(call.message)) : std::move(call.message);
  stamp_scope(stamped, call.grant);
  auto on_device = std::make_unique<CallOnDevice>(std::move(owned_call), call.state->metrics->pending_requests);
  if (modern) on_device->modern_waiting.emplace(call.linked);
  on_device->sent = send_request(call.linked, call.grant.connection, std::move(stamped), reply_runtime);
  co_return on_device;
}

// The device's answer to a call handed to it for this runtime, or the relay's own when the device
// cannot give one.
http::net::awaitable<http::Response> answer_from_device(std::unique_ptr<CallOnDevice> on_device) {
  McpCall& call = *on_device->call;
  const bool modern = call.era == CallEra::modern;
  // An answer goes back as the device wrote it, a modern one with the members its revision adds
  // written into it; it is read only to be noted or saved.
  const bool reads_answer = call.method == "initialize" || answer_may_be_saved(call.grant, call.method);
  DeviceReply reply{DeviceOutcome::not_delivered};
  if (on_device->sent) {
    reply = co_await await_reply(std::move(*on_device->sent), call.state->device_waits.reply, call.departure,
                                 reads_answer ? AnswerUse::read : AnswerUse::pass_on);
  }
  on_device->waiting.reset();
  on_device->modern_waiting.reset();
  RelayMetrics& metrics = *call.state->metrics;
  switch (reply.outcome) {
    case DeviceOutcome::answered:
      metrics.count_call(CallOutcome::device, call.method, call.era);
      metrics.forward_duration.observe(call.state->clock->now() - call.started);
      if (call.method == "initialize") note_client_handshake(*call.linked, reply.answer);
      if (auto saved = answers_to_save(call.state->live->reply_digests, call.linked->answer_notes, call.grant,
                                       call.method, reply.answer)) {
        co_await call.state->backend->save_answers(call.grant.device_id, std::move(*saved));
      }
      if (modern) co_return modern_answer(call, std::move(reply));
      co_return final_answer(call, std::move(reply.text), reply.is_error, opens_session(call, reply.answer));
    case DeviceOutcome::timed_out:
      metrics.count_call(CallOutcome::timed_out, call.method, call.era);
      // The newer revision keeps every error of a served request in-band.
      co_return counted_refusal(
          call, modern ? Status::ok : Status::gateway_timeout,
          jsonrpc_error(*call.id, -32000, "Korvane on that computer didn't answer in time. Try again.",
                        "device_timeout"));
    case DeviceOutcome::client_left:
      metrics.count_call(CallOutcome::cancelled, call.method, call.era);
      co_return counted_refusal(call, Status::ok,
                                jsonrpc_error(*call.id, -32000, "The client closed its connection.", "client_left"));
    case DeviceOutcome::not_delivered:
    case DeviceOutcome::link_gone:
      break;
  }
  metrics.count_call(CallOutcome::offline, call.method, call.era);
  SavedAnswers saved = co_await call.state->backend->saved_answers(call.grant.device_id);
  co_return final_answer(call, offline_answer(call, std::move(saved), reply.outcome == DeviceOutcome::link_gone));
}

// The device's answer, or the relay's own when the device cannot give one, on the caller's runtime.
http::net::awaitable<http::Response> ask_device(std::unique_ptr<McpCall> owned_call) {
  auto reply_runtime = co_await http::net::this_coro::executor;
  auto on_device = co_await send_to_device(std::move(owned_call), std::move(reply_runtime));
  co_return co_await answer_from_device(std::move(on_device));
}

// Decides what becomes of an allowed message, then does it, over the link the call was given or,
// without one, with the relay's own answer.
http::net::awaitable<http::Response> plan_and_run(std::unique_ptr<McpCall> owned_call) {
  McpCall& call = *owned_call;
  call.label = usage_label(call.message);

  const CallFacts facts = gather_facts(call);
  const CallPlan plan = plan_call(facts);
  if (facts.session == SessionVerdict::valid) {
    call.state->live->sessions.record_use(call.grant.account, *call.session_id, call.grant.connection,
                                          call.state->clock->now());
  }
  RelayMetrics& metrics = *call.state->metrics;
  // A modern request is checked by its revision's rules once the windows let it through; its
  // notifications go no further, and the relay itself says what the server offers.
  if (call.era == CallEra::modern && facts.within_rate) {
    if (call.ladder_refusal) {
      metrics.count_call(CallOutcome::refused, call.method, CallEra::modern);
      co_return json_answer(call.ladder_refusal->status, ladder_error(call.id.value_or(nullptr), *call.ladder_refusal));
    }
    if (!call.id) co_return http::empty_response(Status::accepted);
    if (call.method == "server/discover") co_return co_await answer_discover(std::move(owned_call));
    if (call.method == "tools/call") {
      const SavedAnswers saved = co_await call.state->backend->saved_answers(call.grant.device_id);
      if (auto mismatch = param_header_mismatch(call, saved)) {
        metrics.count_call(CallOutcome::refused, call.method, CallEra::modern);
        co_return json_answer(mismatch->status, ladder_error(*call.id, *mismatch));
      }
    }
  }
  switch (plan.action) {
    case CallAction::accept:
      co_return http::empty_response(Status::accepted);
    case CallAction::refuse_text:
    case CallAction::refuse_jsonrpc:
      metrics.count_call(facts.session == SessionVerdict::unknown ? CallOutcome::session_ended : CallOutcome::refused,
                         call.method, call.era);
      co_return refusal(call, plan);
    case CallAction::answer_live_only:
      metrics.count_call(CallOutcome::live, call.method, call.era);
      co_return final_answer(call, live_unconfirmed_reply(*call.id));
    case CallAction::answer_offline: {
      metrics.count_call(CallOutcome::offline, call.method, call.era);
      SavedAnswers saved = co_await call.state->backend->saved_answers(call.grant.device_id);
      co_return final_answer(call, offline_answer(call, std::move(saved), false));
    }
    case CallAction::forward_notification:
      metrics.count_call(CallOutcome::device, call.method, call.era);
      co_return forward_notification(call);
    case CallAction::forward_request:
      break;
  }
  // A call is handed to its device from here, and its answer awaited where the link's runtime reads
  // it: a call over a link that another runtime serves asks to be finished there, so that its reply
  // crosses no thread, and a connection whose calls keep going to that link moves there.
  const auto link_runtime = call.linked->sink->socket.get_executor();
  const bool modern = call.era == CallEra::modern;
  if (!modern && link_runtime == co_await http::net::this_coro::executor) {
    co_return co_await ask_device(std::move(owned_call));
  }
  std::shared_ptr<ClientDeparture> departure;
  if (modern) {
    departure = std::make_shared<ClientDeparture>();
    call.departure = departure;
  }
  // Awaited apart from the call that relocates: built beside an argument that suspends, g++ 12
  // freed what the departure lambda holds before the lambda was done with it.
  auto on_device = co_await send_to_device(std::move(owned_call), link_runtime);
  auto rest = answer_from_device(std::move(on_device));
  // A modern client calls a request off by closing its connection. The connection's loop watches
  // for that while it finishes the request, so the request always leaves its rest to the loop.
  if (!departure) co_return http::relocated(link_runtime, std::move(rest));
  co_return http::relocated(link_runtime, std::move(rest),
                            [departure = std::move(departure)] { departure->announce(); });
}

// The answer a device gives when its link drops mid-call: the call may have run.
http::net::awaitable<http::Response> answer_as_lost(std::unique_ptr<McpCall> owned_call) {
  McpCall& call = *owned_call;
  if (!call.id) co_return http::empty_response(Status::accepted);
  call.label = usage_label(call.message);
  call.state->metrics->count_call(CallOutcome::offline, call.method, call.era);
  SavedAnswers saved = co_await call.state->backend->saved_answers(call.grant.device_id);
  co_return final_answer(call, offline_answer(call, std::move(saved), true));
}

// How a relay that does not hold a call's device turns a hop away: nothing was sent to the device,
// and the relay that passed the call on looks for the device again.
constexpr Status not_held_here = Status::misdirected_request;

http::Response turned_away() {
  return http::text_response(not_held_here, "this relay does not hold the device's link now");
}

http::net::awaitable<void> pause(std::chrono::milliseconds period) {
  http::net::steady_timer timer(co_await http::net::this_coro::executor, period);
  co_await timer.async_wait(http::as_result);
}

// Runs the call where its device is: over its link here, through the relay of this address that
// holds it, or, when none does, with the relay's own answer. While the device moves (its link here
// departs, its holder leaves, cannot be reached or turns the call away unsent) the call waits for
// the device's new link, at most `device_move_wait`. A call that may have reached a holder is never
// sent again.
http::net::awaitable<http::Response> route_and_run(std::unique_ptr<McpCall> owned_call, http::Request request,
                                                   Caller caller) {
  McpCall& call = *owned_call;
  const RelayState& state = *call.state;
  using Kind = DeviceLocation::Kind;
  std::optional<Instant> give_up;
  std::vector<std::string> turned_away_by;
  HolderLookup lookup = HolderLookup::cached;
  for (;;) {
    // A trusted hop came from the relay that looked the device up: it is not passed on again.
    DeviceLocation where =
        co_await locate_device(state, call.grant.device_id, caller == Caller::outside, std::exchange(lookup, {}));
    if (where.kind == Kind::elsewhere && std::ranges::count(turned_away_by, where.holder->relay_id) != 0) {
      where.kind = Kind::moving;
    }
    // Just after a restart, a device may be relinking to this relay.
    if (where.kind == Kind::nowhere && !give_up) give_up = state.live->lifecycle.devices_back_by(state.clock->now());
    if (where.kind == Kind::moving || (where.kind == Kind::nowhere && give_up)) {
      if (!give_up) give_up = state.clock->now() + device_move_wait;
      if (state.clock->now() < *give_up) {
        co_await pause(device_move_check_period);
        continue;
      }
      // The device did not come back in time: it is answered where it last was.
      where.kind = where.linked ? Kind::here : Kind::nowhere;
    }
    if (caller == Caller::trusted_hop && where.kind != Kind::here) co_return turned_away();
    if (where.kind != Kind::elsewhere) {
      call.linked = std::move(where.linked);
      co_return co_await plan_and_run(std::move(owned_call));
    }
    auto passed = co_await pass_to_holder(state, *where.holder, request);
    if (passed.ok() && passed.value().status != not_held_here) co_return std::move(passed).value();
    if (!passed.ok() && passed.error() == HopFailure::lost) co_return co_await answer_as_lost(std::move(owned_call));
    turned_away_by.push_back(where.holder->relay_id);
    lookup = HolderLookup::fresh;
    if (!give_up) give_up = state.clock->now() + device_move_wait;
  }
}

}  // namespace

// Not a coroutine of its own: the request runs in the frame of `serve_post` alone.
http::net::awaitable<http::Response> handle_post(std::shared_ptr<const RelayState> state, http::Request request) {
  return serve_post(std::move(state), std::move(request), Caller::outside);
}

http::net::awaitable<http::Response> serve_post(std::shared_ptr<const RelayState> state, http::Request request,
                                                Caller caller) {
  auto authenticated = co_await authenticate(*state, request, caller);
  if (!authenticated.ok()) co_return std::move(authenticated).error();

  auto owned_call = std::make_unique<McpCall>(McpCall{.state = std::move(state),
                                                      .grant = std::move(authenticated).value(),
                                                      .started = {},
                                                      .bytes_in = request.body().size(),
                                                      .message = json::value(message_storage()),
                                                      .method = {},
                                                      .id = {},
                                                      .session_id = {},
                                                      .label = {},
                                                      .live_only = false,
                                                      .linked = {},
                                                      .era = CallEra::legacy,
                                                      .ladder_refusal = {},
                                                      .departure = {},
                                                      .param_headers = {}});
  McpCall& call = *owned_call;
  call.started = call.state->clock->now();

  const std::string& body = request.body();
  boost::system::error_code error;
  if (body.size() > max_mcp_message_bytes) {
    const json::value oversized = parse_json(body, error);
    const json::value* id = oversized.is_object() ? oversized.get_object().if_contains("id") : nullptr;
    co_return json_answer(Status::ok, jsonrpc_error(id ? *id : json::value(nullptr), -32600,
                                                    "The message is larger than the relay carries (1 MB).",
                                                    "message_too_large"));
  }
  call.message = parse_json(body, error, call.message.storage());
  if (error) co_return http::text_response(Status::bad_request, "invalid JSON-RPC body: " + error.message());

  const json::object* object = call.message.if_object();
  const json::value* method = object ? object->if_contains("method") : nullptr;
  const json::value* id = object ? object->if_contains("id") : nullptr;
  if (method == nullptr || !method->is_string()) {
    if (id == nullptr) co_return http::empty_response(Status::accepted);
    co_return json_answer(Status::ok, jsonrpc_error(*id, -32600, "Not a JSON-RPC request.", "invalid_request"));
  }
  call.method = method->get_string();
  if (id != nullptr) call.id = *id;
  EraVerdict verdict = classify_message(*object, call.method, call.id.has_value(), protocol_headers(request));
  call.era = verdict.era;
  call.ladder_refusal = std::move(verdict.refusal);
  if (call.era == CallEra::modern && call.method == "tools/call") call.param_headers = param_headers(request);
  if (call.era == CallEra::legacy && !method_allowed(call.method)) {
    if (!call.id) co_return http::empty_response(Status::accepted);
    co_return json_answer(Status::ok, jsonrpc_error(*call.id, -32601, "That method isn't available through the relay.",
                                                    "method_not_allowed"));
  }

  // A modern request belongs to no session, whatever it carries.
  if (const auto header = request.find("mcp-session-id");
      call.era == CallEra::legacy && header != request.end() && http::is_visible_ascii(header->value(), false)) {
    call.session_id = std::string(header->value());
  }
  call.live_only = is_live_only(call.grant);
  if (call.live_only) co_return co_await plan_and_run(std::move(owned_call));
  co_return co_await route_and_run(std::move(owned_call), std::move(request), caller);
}

}  // namespace korvane
