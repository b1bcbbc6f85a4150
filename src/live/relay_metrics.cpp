/*
 * Renders the relay's counts as one metrics page and sorts MCP method names into a fixed set of
 * groups. write announces each of its own families before giving that family's samples, and lets
 * the store's counters add theirs to the same page. store_operations hands out those store
 * counters on their own while keeping the whole metrics object alive.
 */
#include "live/relay_metrics.hpp"

namespace korvane {
namespace {

// Writes one sample per enum value, zero counts included, so a series is on the page before its
// first event.
template <typename Key>
void write_counters(Exposition& page, std::string_view name, std::string_view help, std::string_view label,
                    const CountersBy<Key>& counters) {
  page.family(name, help, "counter");
  for (const Key key : every_value<Key>()) page.sample(name, {{label, label_name(key)}}, counters.value(key));
}

// The empty label list makes this family a single series.
void write_counter(Exposition& page, std::string_view name, std::string_view help, const Counter& counter) {
  page.family(name, help, "counter");
  page.sample(name, {}, counter.value());
}

}  // namespace

// Clients choose the method text, so folding it into groups keeps the number of series fixed. The
// prefixes include the slash: "tools/list" counts as tools, while "tools" alone and "ping" fall to
// other.
MethodGroup method_group(std::string_view method) {
  if (method == "initialize") return MethodGroup::initialize;
  if (method.starts_with("tools/")) return MethodGroup::tools;
  if (method.starts_with("resources/")) return MethodGroup::resources;
  if (method.starts_with("prompts/")) return MethodGroup::prompts;
  if (method.starts_with("notifications/")) return MethodGroup::notifications;
  return MethodGroup::other;
}

// No lock spans the page, so counts that change while it is being written may appear in one family
// and not yet in another.
void RelayMetrics::write(Exposition& page) const {
  constexpr std::string_view calls = "korvane_relay_mcp_calls_total";
  page.family(calls, "MCP messages from clients, by what became of them, by method group and by revision.",
              "counter");
  // Two eras, six outcomes and six groups give 72 samples in this one family.
  for (const CallEra era : every_value<CallEra>()) {
    for (const CallOutcome outcome : every_value<CallOutcome>()) {
      for (const MethodGroup group : every_value<MethodGroup>()) {
        page.sample(calls,
                    {{"outcome", label_name(outcome)}, {"method_group", label_name(group)}, {"era", label_name(era)}},
                    calls_of(outcome, era).value(group));
      }
    }
  }
  page.family("korvane_relay_forward_duration_seconds",
              "Time from the relay's receipt of a forwarded call to the device's answer.", "histogram");
  page.histogram("korvane_relay_forward_duration_seconds", {}, forward_duration.snapshot());
  write_counter(page, "korvane_relay_auth_challenges_total", "Requests to /mcp answered 401 with a challenge.",
                auth_challenges);
  write_counters(page, "korvane_relay_rate_limited_total", "Requests refused by a rate window, by its kind.", "window",
                 rate_limited);
  write_counter(page, "korvane_relay_device_links_opened_total", "Device links opened.", links_opened);
  write_counters(page, "korvane_relay_device_links_closed_total", "Device links closed, by why.", "reason",
                 links_closed);
  // A gauge, unlike the counters around it, can also fall.
  page.family("korvane_relay_pending_requests", "Forwarded requests waiting for their device's answer.", "gauge");
  page.sample("korvane_relay_pending_requests", {}, pending_requests.value());
  write_counter(page, "korvane_relay_pairing_codes_issued_total", "Pairing codes given to devices.",
                pairing_codes_issued);
  write_counter(page, "korvane_relay_pairing_codes_redeemed_total", "Pairing codes redeemed on the consent page.",
                pairing_codes_redeemed);
  write_counters(page, "korvane_relay_registrations_total", "Client registrations, by result.", "result",
                 registrations);
  write_counters(page, "korvane_relay_authorizations_total", "Consents posted, by result.", "result", authorizations);
  store.write(page);
  write_counters(page, "korvane_relay_token_exchanges_total", "Token requests, by result.", "result", token_exchanges);
  write_counters(page, "korvane_relay_hop_requests_sent_total",
                 "Requests passed on to the relay that holds their device, by result.", "result",
                 hops_sent);
  page.family("korvane_relay_hop_duration_seconds",
              "Time from passing a request on to another relay to that relay's answer.", "histogram");
  page.histogram("korvane_relay_hop_duration_seconds", {}, hop_duration.snapshot());
  write_counters(page, "korvane_relay_hop_requests_received_total",
                 "Requests to the hop listener, by whether their signature held.", "result",
                 hops_received);
}

// The returned pointer aims at the store member but shares ownership of the whole RelayMetrics, so
// holding it keeps every other counter alive too. `metrics` must not be null.
std::shared_ptr<StoreOperations> store_operations(std::shared_ptr<RelayMetrics> metrics) {
  // The address is taken first, because the move on the next line leaves `metrics` empty.
  StoreOperations* store = &metrics->store;
  return std::shared_ptr<StoreOperations>(std::move(metrics), store);
}

}  // namespace korvane
