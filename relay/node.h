#pragma once
// Candidate relays and what picks among them: the Node record with its two orders, the
// overlay-address filter, and the small worker pool that measurements run on.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/asio.h"
#include "base/channel.h"
#include "base/task.h"
#include "relay/pb/vesk.pb.h"
#include "relay/util/wait_group.h"

namespace karvel::relay {

struct Node {
  float Delay = 0;      // TCP connect time, ms; 0 until measured
  float Bandwidth = 0;  // bytes per second; 0 until measured
  std::shared_ptr<const pb::ServiceMetadata> Metadata;
  std::string Address;      // the relay's overlay address
  std::string MetadataRaw;  // the subscription text Metadata was decoded from
};
using Nodes = std::vector<std::shared_ptr<Node>>;

// Ascending delay; unstable, equal keys end in no defined order.
void SortByDelay(Nodes& nodes);
// Descending bandwidth; unstable.
void SortByBandwidth(Nodes& nodes);

// "host:port", the host in brackets when it is an IPv6 address.
std::string JoinHostPort(const std::string& host, uint32_t port);

struct VyxClient {
  std::string Address{};   // "address"
  std::string Metadata{};  // "metadata"

  bool Empty() const { return Address.empty() && Metadata.empty(); }
  // Addresses only; metadata is never compared.
  bool Match(const VyxClient& other) const { return !Address.empty() && Address == other.Address; }
};

struct VyxFilter {
  std::vector<VyxClient> Allow;     // "allow"
  std::vector<VyxClient> Disallow;  // "disallow"

  bool Empty() const;
  // A disallowed address is refused; with a non-empty allow list only the listed pass.
  bool IsAllow(const VyxClient* client) const;
};
// Null on either side stands for an absent filter.
bool IsAllow(const VyxFilter* filter, const VyxClient* client);
bool IsEmpty(const VyxFilter* filter);

void to_json(nlohmann::json& j, const VyxClient& c);
void from_json(const nlohmann::json& j, VyxClient& c);
void to_json(nlohmann::json& j, const VyxFilter& f);
void from_json(const nlohmann::json& j, VyxFilter& f);

using Job = std::function<awaitable<void>()>;

// Runs the job, then marks one unit of wg done (also when the job throws).
awaitable<void> Process(Job job, std::shared_ptr<WaitGroup> wg);
// Starts `workers` tasks in tasks that take jobs from queue until it is closed.
void WorkPool(Executor ex, int workers, std::shared_ptr<Channel<Job>> queue, std::shared_ptr<WaitGroup> wg,
              TaskGroup& tasks);

}  // namespace karvel::relay
