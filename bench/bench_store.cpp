// Measures what keeping its records in SQLite costs the relay's writes, against the same relay
// keeping them in memory, in one run: client registrations, and sign-ins (consent with a device's
// pairing code, then the token exchange), from several connections at once so that the store's
// writer thread is kept busy. Prints rows of bench/run's table.
//   bench_store [CLIENTS]   (default 4800 on each kind of store)
#include "support/build_paths.hpp"
#include "support/echo_devices.hpp"
#include "load.hpp"
#include "support/relay_process.hpp"
#include "support/sign_in_steps.hpp"

#include "records/backend.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace korvane;
using namespace korvane::bench;
using namespace korvane::testing;

constexpr std::size_t connections = 8;
// Clients one relay registers, or signs in, before the other relay's turn: turns this short let
// a slow stretch of the shared machine fall on both.
constexpr std::size_t batch = 200;
// A relay holds 1,500 clients of one kind and would push out those not yet signed in to make room
// for more; after this many, the next turn goes to a fresh pair of relays.
constexpr std::size_t clients_per_relay = 1200;
static_assert(clients_per_relay <= clients_per_family && clients_per_relay % batch == 0);

// What the flows showed for one kind of store, over all turns.
struct Measured {
  std::string name;
  Store store;
  LoadResult registrations;
  LoadResult sign_ins;
};

// A fresh relay, its devices holding a pairing code for each client to sign in, and the ids of the
// clients registered so far.
struct Relay {
  RelayProcess server;
  std::unique_ptr<EchoDevices> devices;
  std::vector<std::string> client_ids;
};

Relay start(const Measured& kind) {
  auto server = RelayProcess::relay(testing::relay_server_binary(), {.store = kind.store, .admin_listener = false, .database = {}});
  const std::size_t devices = clients_per_relay / pairings_per_device;
  auto paired = std::make_unique<EchoDevices>(server.port(), "store", devices, pairings_per_device);
  if (paired->connected() != devices) {
    std::fprintf(stderr, "%s: %zu of %zu devices got their pairing codes\n", kind.name.c_str(), paired->connected(), devices);
  }
  return Relay{std::move(server), std::move(paired), std::vector<std::string>(clients_per_relay)};
}

// Registers the relay's clients first to first + count - 1.
LoadResult register_clients(Relay& relay, std::size_t first, std::size_t count) {
  return run_flows(relay.server.port(), connections, count, [&relay, first](testing::Connection& connection, std::size_t k) {
    relay.client_ids[first + k] = register_client(connection, first + k);
    return true;
  });
}

// Signs those clients in, each with a pairing code of its own.
LoadResult sign_in_clients(Relay& relay, std::size_t first, std::size_t count) {
  return run_flows(relay.server.port(), connections, count, [&relay, first](testing::Connection& connection, std::size_t k) {
    const std::size_t index = first + k;
    return !consent_and_exchange(connection, relay.client_ids[index], relay.devices->pairing_codes()[index], index).empty();
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t clients = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4800;
  std::vector<Measured> measured{{"relay in memory", Store::memory, {}, {}}, {"relay with the SQLite store", Store::sqlite, {}, {}}};
  std::vector<Relay> relays;
  for (std::size_t first = 0, turn = 0; first < clients; first += batch, ++turn) {
    const std::size_t offset = first % clients_per_relay;
    if (offset == 0) {
      relays.clear();
      for (const Measured& kind : measured) relays.push_back(start(kind));
    }
    const std::size_t count = std::min(batch, clients - first);
    // Each turn starts with the next relay, so that neither always follows the other.
    for (std::size_t i = 0; i < relays.size(); ++i) {
      const std::size_t side = (turn + i) % relays.size();
      measured[side].registrations.add(register_clients(relays[side], offset, count));
    }
    for (std::size_t i = 0; i < relays.size(); ++i) {
      const std::size_t side = (turn + i) % relays.size();
      measured[side].sign_ins.add(sign_in_clients(relays[side], offset, count));
    }
  }

  for (const Measured& kind : measured) {
    report_failures(kind.registrations, (kind.name + " registrations").c_str());
    report_failures(kind.sign_ins, (kind.name + " sign-ins").c_str());
  }
  const Measured& memory = measured[0];
  const Measured& sqlite = measured[1];
  print_row("client registrations with the SQLite store, requests/s (8 connections)", sqlite.registrations.per_second(),
            memory.registrations.per_second(), "memory");
  print_row("sign-ins (consent with a pairing code, then the token exchange) with the SQLite store, per second (8 connections)",
            sqlite.sign_ins.per_second(), memory.sign_ins.per_second(), "memory");
  return 0;
}
