#pragma once
// A local overlay (seed server and nodes) on loopback, and multi-clients on it.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "client/multiclient.h"
#include "testing/localnet/rpc_server.h"
#include "testing/localnode/local_node.h"

namespace karvel::testing {

class LocalOverlayNet {
 public:
  // nodes WebSocket nodes and one seed server; every client is sent to node 0.
  static Result<std::unique_ptr<LocalOverlayNet>> Start(Executor ex, int nodes = 2);
  ~LocalOverlayNet();
  void Close();

  // Settings for clients of this overlay: its seed list and quick reconnects.
  client::ClientConfig Config() const;
  localnet::LocalNet& net() { return *net_; }
  localnode::LocalOverlay& overlay() { return *overlay_; }

 private:
  std::unique_ptr<localnet::LocalNet> net_;
  std::unique_ptr<localnode::LocalOverlay> overlay_;
};

// A multi-client on the overlay, waited for until its first node connection.
Result<std::shared_ptr<client::MultiClient>> StartMultiClient(Runtime& rt, const client::ClientConfig& conf,
                                                              const std::string& identifier, int subClients = 4,
                                                              std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Dials a session from a to b (which must be listening) and accepts it on b. The accept gives up a
// little after the dial's own time-out, so a failed dial can't leave the caller waiting for ever.
std::pair<zeq::SessionPtr, zeq::SessionPtr> DialAndAccept(Runtime& rt, std::shared_ptr<client::MultiClient> a,
                                                          std::shared_ptr<client::MultiClient> b,
                                                          int32_t dialTimeoutMs = 20000);

}  // namespace karvel::testing
