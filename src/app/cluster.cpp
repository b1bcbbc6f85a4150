#include "app/cluster.hpp"

#include "device/link_closing.hpp"
#include "records/postgres/postgres_cluster.hpp"
#include "util/cluster_keys.hpp"

namespace korvane {

std::optional<StartupError> join_address(RelayState& state, const ClusterConfig& cluster, std::string relay_id,
                                         std::string hop_url) {
  // Only the links: the registry must not keep the state that keeps it.
  ClaimedElsewhere close_older_link = [live = state.live](std::string device_id, std::string epoch) {
    close_if_claimed_elsewhere(live->links, device_id, epoch);
  };
  HeldLinks held_links = [live = state.live] { return live->links.held(); };
  auto opened = open_postgres_cluster(cluster.postgres_uri, std::move(relay_id), std::move(hop_url),
                                      derive_cluster_key(cluster.secret, secret_verifier_label),
                                      std::move(close_older_link), std::move(held_links), state.clock,
                                      store_operations(state.metrics));
  if (!opened.ok()) return opened.error();
  state.backend = std::move(opened.value().backend);
  state.registry = std::move(opened.value().registry);
  // Any relay of the address may see a session id that another made.
  state.session_key = std::make_shared<const SessionKey>(derive_cluster_key(cluster.secret, session_key_label));
  state.hops = std::make_shared<HopPeers>(derive_cluster_key(cluster.secret, hop_key_label));
  return std::nullopt;
}

}  // namespace korvane
