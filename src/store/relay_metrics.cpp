/*
 * Turns the relay's counts into one metrics page and sorts MCP method names into the few groups
 * used as a label. Writing goes family by family: name, help text and type come first, then a
 * sample for each label value, zero counts included. Label texts come from the header's name
 * arrays, whose order must match the enumerators that the counting side casts to indices. Values
 * are read one after another with no lock around the whole, so figures of different families need
 * not belong to the same moment.
 */
#include "store/relay_metrics.hpp"

namespace korvane {
namespace {

// Size is deduced from both the names and the counters, so arrays of different lengths do not
// compile. Index i serves both: in links_closed, index 1 holds what was added under
// LinkEnd::read_error and is written with the label text read_error.
template <std::size_t Size>
void write_counters(Exposition& page, std::string_view name, std::string_view help, std::string_view label,
                    const std::array<std::string_view, Size>& names, const CountersBy<Size>& counters) {
  page.family(name, help, "counter");
  for (std::size_t i = 0; i < Size; ++i) page.sample(name, {{label, names[i]}}, counters.value(i));
}

void write_counter(Exposition& page, std::string_view name, std::string_view help, const Counter& counter) {
  page.family(name, help, "counter");
  page.sample(name, {}, counter.value());
}

}  // namespace

// Reduces a method name to a fixed set, so that odd names from clients cannot create new label
// values. The prefixes include the slash: tools/call counts as tools, while a bare tools or an
// empty name counts as other. Only initialize has to match in full.
MethodGroup method_group(std::string_view method) {
  if (method == "initialize") return MethodGroup::initialize;
  if (method.starts_with("tools/")) return MethodGroup::tools;
  if (method.starts_with("resources/")) return MethodGroup::resources;
  if (method.starts_with("prompts/")) return MethodGroup::prompts;
  if (method.starts_with("notifications/")) return MethodGroup::notifications;
  return MethodGroup::other;
}

void RelayMetrics::write(Exposition& page) const {
  constexpr std::string_view calls = "korvane_relay_mcp_calls_total";
  page.family(calls, "MCP messages from clients, by what became of them, by method group and by revision.",
              "counter");
  // Era 0 is CallEra::legacy, the same split that count_call makes when it picks its array. The
  // loops write 2 * 6 * 6 = 72 samples, all under the one family declared above.
  for (std::size_t era = 0; era < call_era_names.size(); ++era) {
    const auto& counts = era == 0 ? mcp_calls : modern_mcp_calls;
    for (std::size_t outcome = 0; outcome < call_outcome_names.size(); ++outcome) {
      for (std::size_t group = 0; group < method_group_names.size(); ++group) {
        // For example, count_call(CallOutcome::offline, "tools/list") adds to mcp_calls[1] at
        // group 1, which appears here as offline, tools, legacy.
        page.sample(calls,
                    {{"outcome", call_outcome_names[outcome]},
                     {"method_group", method_group_names[group]},
                     {"era", call_era_names[era]}},
                    counts[outcome].value(group));
      }
    }
  }
  page.family("korvane_relay_forward_duration_seconds",
              "Time from the relay's receipt of a forwarded call to the device's answer.", "histogram");
  page.histogram("korvane_relay_forward_duration_seconds", {}, forward_duration.snapshot());
  write_counter(page, "korvane_relay_auth_challenges_total", "Requests to /mcp answered 401 with a challenge.",
                auth_challenges);
  write_counters(page, "korvane_relay_rate_limited_total", "Requests refused by a rate window, by its kind.", "window",
                 window_kind_names, rate_limited);
  write_counter(page, "korvane_relay_device_links_opened_total", "Device links opened.", links_opened);
  write_counters(page, "korvane_relay_device_links_closed_total", "Device links closed, by why.", "reason",
                 link_end_names, links_closed);
  // A gauge, since the number falls again as requests finish; write_counter would declare the
  // family a counter.
  page.family("korvane_relay_pending_requests", "Forwarded requests waiting for their device's answer.", "gauge");
  page.sample("korvane_relay_pending_requests", {}, pending_requests.value());
  write_counter(page, "korvane_relay_pairing_codes_issued_total", "Pairing codes given to devices.",
                pairing_codes_issued);
  write_counter(page, "korvane_relay_pairing_codes_redeemed_total", "Pairing codes redeemed on the consent page.",
                pairing_codes_redeemed);
  write_counters(page, "korvane_relay_registrations_total", "Client registrations, by result.", "result",
                 registration_result_names, registrations);
  write_counters(page, "korvane_relay_authorizations_total", "Consents posted, by result.", "result",
                 authorization_result_names, authorizations);
  constexpr std::string_view operations = "korvane_relay_store_operations_total";
  page.family(operations, "Operations of the durable store, by kind and result.", "counter");
  for (std::size_t kind = 0; kind < store_operation_names.size(); ++kind) {
    // Index 0 holds the successes and index 1 the failures. No enumeration names this pair, so the
    // code that adds to results has to keep the same order.
    page.sample(operations, {{"operation", store_operation_names[kind]}, {"result", "ok"}},
                store.results[kind].value(0));
    page.sample(operations, {{"operation", store_operation_names[kind]}, {"result", "error"}},
                store.results[kind].value(1));
  }
  constexpr std::string_view durations = "korvane_relay_store_operation_duration_seconds";
  page.family(durations, "Time the durable store took for an operation, queueing included.", "histogram");
  // A second loop over the same kinds, because the samples of a family belong together below its
  // declaration; a single loop would mix the two families.
  for (std::size_t kind = 0; kind < store_operation_names.size(); ++kind) {
    page.histogram(durations, {{"operation", store_operation_names[kind]}}, store.durations[kind].snapshot());
  }
  write_counters(page, "korvane_relay_token_exchanges_total", "Token requests, by result.", "result",
                 exchange_result_names, token_exchanges);
  write_counters(page, "korvane_relay_hop_requests_sent_total",
                 "Requests passed on to the relay that holds their device, by result.", "result", hop_sent_names,
                 hops_sent);
  page.family("korvane_relay_hop_duration_seconds",
              "Time from passing a request on to another relay to that relay's answer.", "histogram");
  page.histogram("korvane_relay_hop_duration_seconds", {}, hop_duration.snapshot());
  write_counters(page, "korvane_relay_hop_requests_received_total",
                 "Requests to the hop listener, by whether their signature held.", "result", hop_received_names,
                 hops_received);
}

}  // namespace korvane
