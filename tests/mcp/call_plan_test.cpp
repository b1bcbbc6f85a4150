/*
 * Runs plan_call on facts that pass by default, with each case changing only what it is about. A
 * call can fail several checks at once, so the cases also fix precedence: approval comes before
 * the rate, a Live connection before an offline device, and an offline device before the read-only
 * scope. The first test compares the action and the reason, the second the status, the message,
 * the retry time and whether usage counts the refusal.
 */
#include "mcp/call_plan.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

Grant grant_with(bool approved, bool read_only) {
  Grant grant;
  // Both names end up in the awaiting-approval message that a test below compares word for word,
  // so changing them here breaks it.
  grant.client_name = "Claude";
  grant.device_name = "Your computer";
  grant.approved = approved;
  grant.scope.read_only = read_only;
  return grant;
}

// Facts of a call that passes every check: approved, within its windows, in a valid session, to a
// linked device.
struct Call {
  // The cases name only the fields they change, and designated initializers must follow the order
  // of declaration. Moving a field here can stop those cases from compiling.
  std::string_view method = "tools/call";
  bool has_id = true;
  bool approved = true;
  bool read_only = false;
  bool live_only = false;
  bool linked = true;
  bool within_rate = true;
  SessionVerdict session = SessionVerdict::valid;
  // remember serves as the changing tool: a read-only grant refuses it, while the same grant lets
  // recall through.
  std::optional<std::string_view> tool = "remember";
};

CallPlan plan_for(const Call& call) {
  const Grant grant = grant_with(call.approved, call.read_only);
  return plan_call(CallFacts{.grant = grant,
                             .method = call.method,
                             .has_id = call.has_id,
                             .live_only = call.live_only,
                             .linked = call.linked,
                             .within_rate = call.within_rate,
                             .session = call.session,
                             .tool = call.tool});
}

TEST(PlanCall, EachCheckInTurn) {
  // A message without an id is a notification, which has no JSON-RPC reply to carry an error. Its
  // refusals therefore turn into a silent accept, as when awaiting approval, or into plain text,
  // as when over the rate. Session problems are not uniform either: a full table is a JSON-RPC
  // error, while a missing or unknown session id is refused as text even for a request with an id.
  const struct {
    std::string_view name;
    Call call;
    CallAction action;
    // Empty wherever the plan is not a JSON-RPC refusal, plain-text refusals included.
    std::string_view reason;
  } cases[] = {
      {"a call that passes", {}, CallAction::forward_request, ""},
      {"a notification that passes", {.has_id = false}, CallAction::forward_notification, ""},
      {"awaiting approval", {.approved = false, .within_rate = false, .session = SessionVerdict::not_checked},
       CallAction::refuse_jsonrpc, "awaiting_approval"},
      {"a notification awaiting approval",
       {.has_id = false, .approved = false, .within_rate = false, .session = SessionVerdict::not_checked},
       CallAction::accept, ""},
      {"over the rate", {.within_rate = false, .session = SessionVerdict::not_checked}, CallAction::refuse_jsonrpc,
       "rate_limited"},
      {"a notification over the rate", {.has_id = false, .within_rate = false, .session = SessionVerdict::not_checked},
       CallAction::refuse_text, ""},
      {"sessions full", {.method = "initialize", .session = SessionVerdict::full}, CallAction::refuse_jsonrpc,
       "too_many_sessions"},
      {"no session id", {.session = SessionVerdict::missing}, CallAction::refuse_text, ""},
      {"an unknown session", {.session = SessionVerdict::unknown}, CallAction::refuse_text, ""},
      {"initialize", {.method = "initialize", .session = SessionVerdict::admitted, .tool = std::nullopt},
       CallAction::forward_request, ""},
      {"a Live connection", {.live_only = true, .linked = false}, CallAction::answer_live_only, ""},
      {"a Live notification", {.has_id = false, .live_only = true, .linked = false}, CallAction::accept, ""},
      {"an offline device", {.linked = false}, CallAction::answer_offline, ""},
      {"a notification to an offline device", {.has_id = false, .linked = false}, CallAction::accept, ""},
      {"a read-only connection calling a changing tool", {.read_only = true}, CallAction::refuse_jsonrpc,
       "relay_scope"},
      {"a read-only connection calling a reading tool", {.read_only = true, .tool = "recall"},
       CallAction::forward_request, ""},
      {"a read-only connection listing tools", {.method = "tools/list", .read_only = true},
       CallAction::forward_request, ""},
      {"a read-only connection and an offline device", {.read_only = true, .linked = false},
       CallAction::answer_offline, ""},
  };
  for (const auto& c : cases) {
    const CallPlan plan = plan_for(c.call);
    EXPECT_EQ(plan.action, c.action) << c.name;
    EXPECT_EQ(plan.reason, c.reason) << c.name;
  }
}

TEST(PlanCall, RefusalsCarryTheirStatusesAndWhetherUsageCountsThem) {
  // This call is over its rate as well, yet the approval message wins and usage does not count it.
  const CallPlan unapproved = plan_for({.approved = false, .within_rate = false});
  EXPECT_EQ(unapproved.message, "Allow Claude in the Korvane app on Your computer first (Connected apps), then try again.");
  EXPECT_FALSE(unapproved.counted);
  EXPECT_EQ(unapproved.code, -32000);

  const CallPlan rate = plan_for({.within_rate = false});
  EXPECT_TRUE(rate.counted);
  // With an id the refusal travels as a JSON-RPC error under HTTP 200. Without one, the HTTP
  // status itself has to tell, so the same condition gives 429, a text and a retry time.
  EXPECT_EQ(rate.status, http::Status::ok);
  const CallPlan rate_text = plan_for({.has_id = false, .within_rate = false});
  EXPECT_EQ(rate_text.status, http::Status::too_many_requests);
  EXPECT_EQ(rate_text.message, "rate limited");
  EXPECT_EQ(rate_text.retry_after, std::chrono::seconds(60));

  EXPECT_TRUE(plan_for({.method = "initialize", .session = SessionVerdict::full}).counted);
  // The default tool changes data, so setting read_only alone is enough for a scope refusal.
  EXPECT_TRUE(plan_for({.read_only = true}).counted);

  // No session id gives 400 and one that is not known gives 404, so a client can tell a faulty
  // call from a session it has to open again. Waiting would not help with a missing id, hence no
  // retry time.
  const CallPlan missing = plan_for({.session = SessionVerdict::missing});
  EXPECT_EQ(missing.status, http::Status::bad_request);
  EXPECT_EQ(missing.message, "missing Mcp-Session-Id");
  EXPECT_FALSE(missing.retry_after);
  const CallPlan unknown = plan_for({.session = SessionVerdict::unknown});
  EXPECT_EQ(unknown.status, http::Status::not_found);
  EXPECT_EQ(unknown.message, "unknown or ended session (the device reconnected); initialize again");
}

}  // namespace
}  // namespace korvane
