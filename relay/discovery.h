#pragma once
// Finding candidate relays: their subscriptions to the service topic (an allow list, or a random
// page per subscriber-hash prefix), the stored favourites, and the filters by price, overlay
// address, IP/country and avoided subnet. The chain queries go through any query client, so a
// wallet serves as well as the exit's multi-client.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/chain_queries.h"
#include "relay/geo/location.h"
#include "relay/node.h"
#include "relay/storage/measure_storage.h"
#include "relay/wire.h"

namespace karvel::relay {

// The relay's metadata text decoded; empty text, an empty IP or a zero TCP port cannot be
// dialled and fail like undecodable text.
Result<pb::ServiceMetadata> decodeCandidateMetadata(std::string_view text);

// The metadata to connect with: the freshly read subscription text when it decodes, else the
// candidate's own (an expired or emptied subscription does not blank a good candidate).
pb::ServiceMetadata refreshedMetadata(const Node& candidate, const Result<client::Subscription>& fresh);

struct Candidates {
  std::vector<std::string> addrs;            // in no defined order
  std::map<std::string, std::string> metas;  // address -> metadata text
};

struct GatherOptions {
  std::string topic{};        // prefix + service name
  std::string serviceName{};  // named in the "no providers" error
  int batchSize = 128;      // page size and target count, at least 1
  const VyxFilter* vyxFilter = nullptr;
  storage::MeasureStorage* store = nullptr;  // favourites are added when present
};

awaitable<Result<Candidates>> vyxFilterContext(Context ctx, client::rpcClient& rpc, const GatherOptions& opts);

struct FilterOptions {
  std::string maxPrice{};  // one or two prices; unparsable ends the process
  const VyxFilter* vyxFilter = nullptr;
  const geo::IPFilter* ipFilter = nullptr;
  storage::MeasureStorage* store = nullptr;  // its avoided subnets drop candidates
};

// The candidates that pass, in candidate order, as nodes with their metadata.
awaitable<Nodes> filterSubscribers(const std::vector<std::string>& addrs,
                                   const std::map<std::string, std::string>& metas, const FilterOptions& opts);

}  // namespace karvel::relay
