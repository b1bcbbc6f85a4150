/*
 * Decides what happens to one MCP message from facts gathered beforehand, with no I/O and no state
 * of its own. The checks run in a fixed order, and the first that fails decides the answer:
 * approval, then rate, then session. A message that passes them all is answered by the relay,
 * accepted or forwarded, depending on the connection's kind, the device's link and the grant's
 * scope. Whether the message has an id shapes many of the outcomes, because a notification cannot
 * be given a JSON-RPC reply.
 */
#include "mcp/call_plan.hpp"

#include "live/session_table.hpp"

namespace korvane {
namespace {

// The refusals below state these limits in words.
static_assert(requests_per_account_minute == 60 && rate_window == std::chrono::minutes(1),
              "the rate-limit refusal says 60 requests a minute");
static_assert(sessions_per_account == 4 && session_idle_time == std::chrono::minutes(30),
              "the refusal of another session says 4 sessions and 30 minutes");

CallPlan act(CallAction action) {
  CallPlan plan;
  plan.action = action;
  return plan;
}

CallPlan text_refusal(http::Status status, std::string text, std::optional<std::chrono::seconds> retry_after = {}) {
  CallPlan plan = act(CallAction::refuse_text);
  plan.status = status;
  plan.message = std::move(text);
  plan.retry_after = retry_after;
  return plan;
}

// Every refusal made here shares one code from the range JSON-RPC leaves to implementations, so
// the reason is what tells them apart.
CallPlan jsonrpc_refusal(std::string message, std::string_view reason, bool counted) {
  CallPlan plan = act(CallAction::refuse_jsonrpc);
  plan.code = -32000;
  plan.message = std::move(message);
  plan.reason = reason;
  plan.counted = counted;
  return plan;
}

// What a call that passed every check does.
CallPlan plan_checked_call(const CallFacts& facts) {
  // Tested before the link, so a connection of this kind is never told that the device is offline.
  if (facts.live_only) return act(facts.has_id ? CallAction::answer_live_only : CallAction::accept);
  if (!facts.linked) return act(facts.has_id ? CallAction::answer_offline : CallAction::accept);
  if (!facts.has_id) return act(CallAction::forward_notification);
  if (facts.method == "tools/call" && facts.tool && facts.grant.scope.refuses_tool(*facts.tool)) {
    return jsonrpc_refusal("This connection is read-only. Reconnect from the Korvane app with write access if you "
                           "want ChatGPT to save or forget memories.",
                           "relay_scope", true);
  }
  return act(CallAction::forward_request);
}

}  // namespace

CallPlan plan_call(const CallFacts& facts) {
  const Grant& grant = facts.grant;
  // Comes first, so a client awaiting approval hears about that even when it is also over its
  // rate. Its refusal is the only JSON-RPC one that usage does not count.
  if (!grant.approved) {
    if (!facts.has_id) return act(CallAction::accept);
    return jsonrpc_refusal("Allow " + grant.client_name + " in the Korvane app on " + grant.device_name +
                               " first (Connected apps), then try again.",
                           "awaiting_approval", false);
  }
  if (!facts.within_rate) {
    // Without an id there is no JSON-RPC error to address, so the HTTP request itself is refused,
    // with the 60-second window as its Retry-After.
    if (!facts.has_id) return text_refusal(http::Status::too_many_requests, "rate limited", rate_window);
    return jsonrpc_refusal(
        "Rate limit: the relay carries 60 requests a minute per account. Wait a moment and try again.",
        "rate_limited", true);
  }
  switch (facts.session) {
    case SessionVerdict::full:
      return jsonrpc_refusal("This account already has 4 hosted-client sessions open. Close one, or wait 30 "
                             "minutes for an idle one to end.",
                             "too_many_sessions", true);
    case SessionVerdict::missing:
      return text_refusal(http::Status::bad_request, "missing Mcp-Session-Id");
    case SessionVerdict::unknown:
      return text_refusal(http::Status::not_found,
                          "unknown or ended session (the device reconnected); initialize again");
    // Listed by name rather than under a default, so that a compiler can warn when a new verdict
    // is added and not handled here.
    case SessionVerdict::not_checked:
    case SessionVerdict::admitted:
    case SessionVerdict::valid:
      break;
  }
  return plan_checked_call(facts);
}

}  // namespace korvane
