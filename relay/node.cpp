/*
 * Orders candidate relays, decides which overlay clients may pass a filter, converts that filter
 * to and from JSON, and runs queued jobs on a fixed number of tasks. In the filter, blank entries
 * count as absent and a refusal outranks a permission. In the pool, each task takes one job at a
 * time and reports it to a shared wait group, so whoever queues a job must have added its unit
 * there.
 */
#include "relay/node.h"

#include <algorithm>

#include "base/log.h"

namespace karvel::relay {

void SortByDelay(Nodes& nodes) {
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a->Delay < b->Delay; });
}

void SortByBandwidth(Nodes& nodes) {
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a->Bandwidth > b->Bandwidth; });
}

std::string JoinHostPort(const std::string& host, uint32_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

bool VyxFilter::Empty() const {
  auto empty = [](const std::vector<VyxClient>& l) {
    return std::all_of(l.begin(), l.end(), [](const VyxClient& c) { return c.Empty(); });
  };
  return empty(Allow) && empty(Disallow);
}

// An address on both lists is refused, because Disallow is searched first. A client with only
// metadata matches no entry, so it passes only when Allow names nobody.
bool VyxFilter::IsAllow(const VyxClient* client) const {
  if (client == nullptr || client->Empty()) return true;
  for (const auto& d : Disallow) {
    if (d.Match(*client)) {
      log::Printf("{} dropped", client->Address);
      return false;
    }
  }
  for (const auto& a : Allow) {
    if (a.Match(*client)) {
      log::Printf("{} passed", client->Address);
      return true;
    }
  }
  // Reached when nothing matched: true for an Allow list that is empty or holds only blank
  // entries, since all_of over no elements is true.
  return std::all_of(Allow.begin(), Allow.end(), [](const VyxClient& c) { return c.Empty(); });
}

bool IsAllow(const VyxFilter* filter, const VyxClient* client) {
  return filter == nullptr || filter->IsAllow(client);
}
bool IsEmpty(const VyxFilter* filter) { return filter == nullptr || filter->Empty(); }

void to_json(nlohmann::json& j, const VyxClient& c) { j = {{"address", c.Address}, {"metadata", c.Metadata}}; }
void from_json(const nlohmann::json& j, VyxClient& c) {
  if (!j.is_object()) return;
  if (auto it = j.find("address"); it != j.end() && it->is_string()) c.Address = it->get<std::string>();
  if (auto it = j.find("metadata"); it != j.end() && it->is_string()) c.Metadata = it->get<std::string>();
}
void to_json(nlohmann::json& j, const VyxFilter& f) { j = {{"allow", f.Allow}, {"disallow", f.Disallow}}; }
void from_json(const nlohmann::json& j, VyxFilter& f) {
  if (!j.is_object()) return;
  // Entries are appended to what the filter already holds; a missing key or a non-array value
  // leaves that list as it was.
  for (auto [key, list] : {std::pair{"allow", &f.Allow}, std::pair{"disallow", &f.Disallow}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_array()) continue;
    for (const auto& e : *it) list->push_back(e.get<VyxClient>());
  }
}

awaitable<void> Process(Job job, std::shared_ptr<WaitGroup> wg) {
  // The destructor does the marking, so a job that throws still releases its unit and waiters
  // don't hang.
  struct Done {
    std::shared_ptr<WaitGroup> wg;
    ~Done() { wg->Done(); }
  } done{wg};
  co_await job();
}

void WorkPool(Executor ex, int workers, std::shared_ptr<Channel<Job>> queue, std::shared_ptr<WaitGroup> wg,
              TaskGroup& tasks) {
  for (int i = 0; i < std::max(workers, 1); ++i) {
    tasks.Spawn(
        ex,
        [](std::shared_ptr<Channel<Job>> q, std::shared_ptr<WaitGroup> g) -> awaitable<void> {
          while (auto job = co_await q->Receive()) co_await Process(std::move(*job), g);
        }(queue, wg),
        "relay work pool");
  }
}

}  // namespace karvel::relay
