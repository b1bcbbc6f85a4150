// Forwards tools/calls that their devices answer with 1 MB each, many in flight at once, and prints
// how much the relay's resident memory grows at the peak and how much of that it still holds once
// they are answered, against the size of the answers in flight.
//   bench_large_answers [IN_FLIGHT] [ROUNDS] [RELAY]   (default 32 calls in flight, 3 rounds)
// RELAY is the relay program to start, the one built with this bench by default.
#include "load.hpp"
#include "side_by_side.hpp"
#include "support/build_paths.hpp"
#include "support/echo_devices.hpp"
#include "support/relay_process.hpp"
#include "support/sign_in_steps.hpp"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace korvane::bench;
using korvane::testing::EchoDevices;
using korvane::testing::sign_in_all;

// The text of each answer; with the rest of the device's message it stays under the 1 MB a device
// may send.
constexpr std::size_t answer_bytes = 1'000'000;
// Each device waits this long before it answers, so that all the calls of a round have reached
// their devices before the first answer comes.
constexpr std::chrono::milliseconds device_delay{200};
// Time for the relay to give back what it frees once the calls are answered.
constexpr std::chrono::seconds settling{1};
constexpr double kib_per_mib = 1024;

std::string large_answer_call() {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"sized_answer","arguments":{"bytes":)" +
         std::to_string(answer_bytes) + "}}}";
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t in_flight = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 32;
  const std::size_t rounds = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 3;
  const auto relay = RelayProcess::relay(argc > 3 ? argv[3] : korvane::testing::relay_server_binary());
  // One device for each call in flight: each carries one call of a round.
  EchoDevices devices(relay.port(), "large", in_flight, 1, device_delay);
  const auto clients = sign_in_all(relay.port(), devices.pairing_codes(), 0, true);
  const std::string call = large_answer_call();

  const long before = relay.resident_kib();
  relay.restart_peak_resident();
  const LoadResult result =
      run_load(relay.port(), in_flight, in_flight * rounds, mcp_calls(clients, 0, in_flight, call), 200, phase_limit);
  const long peak = relay.peak_resident_kib();
  std::this_thread::sleep_for(settling);
  const long after = relay.resident_kib();
  report_failures(result, "1 MB answers");

  const double answers_mib = static_cast<double>(in_flight * answer_bytes) / kib_per_mib / kib_per_mib;
  const std::string calls = std::to_string(in_flight) + " tools/calls in flight at once, each answered with 1 MB (" +
                            std::to_string(rounds) + " rounds)";
  print_row(("relay resident memory growth at the peak, " + calls + ", MiB").c_str(),
            static_cast<double>(peak - before) / kib_per_mib, answers_mib, "answers in flight");
  print_row(("relay resident memory growth still held 1 s after the last answer, " + calls + ", MiB").c_str(),
            static_cast<double>(after - before) / kib_per_mib, answers_mib, "answers in flight");
  return result.failures == 0 ? 0 : 1;
}
