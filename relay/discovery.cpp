/*
 * Turns the subscriptions to a topic into nodes ready to be measured, in two stages that run one
 * after the other. Gathering collects addresses with their raw metadata text and does not look
 * into that text; filtering then decodes it and drops whatever is unusable, too dear or ruled out
 * by a filter. The stages treat trouble differently: a failed query ends a topic-wide search, but
 * with an allow list it costs just that entry, and a bad candidate in filtering is skipped. The
 * random choices in the search mean that repeated calls can return different samples of a large
 * topic.
 */
#include "relay/discovery.h"

#include <utility>

#include "base/log.h"
#include "client/rand.h"
#include "relay/storage/ipnet.h"

namespace karvel::relay {

Result<pb::ServiceMetadata> decodeCandidateMetadata(std::string_view text) {
  if (text.empty()) return Fail("empty metadata");
  auto md = ReadMetadata(text);
  if (!md) return Fail(md.error());
  if (md->ip().empty()) return Fail("empty ip in metadata");
  if (md->tcp_port() == 0) return Fail("zero tcp port in metadata");
  return md;
}

pb::ServiceMetadata refreshedMetadata(const Node& candidate, const Result<client::Subscription>& fresh) {
  if (!fresh) {
    log::Println(fresh.error().Message());
  } else if (auto md = decodeCandidateMetadata(fresh->Meta); md) {
    return *md;
  } else {
    log::Printf("Couldn't unmarshal metadata: {}", md.error());
  }
  return candidate.Metadata ? *candidate.Metadata : pb::ServiceMetadata{};
}

namespace {

// Entries with an empty address do not count: a list holding nothing else leaves the search
// topic-wide instead of failing with nobody to ask.
bool HasAllowList(const VyxFilter* f) {
  if (f == nullptr) return false;
  for (const auto& a : f->Allow) {
    if (!a.Address.empty()) return true;
  }
  return false;
}

awaitable<Result<Candidates>> fromAllowList(Context ctx, client::rpcClient& rpc, const GatherOptions& opts) {
  Candidates out;
  for (const auto& entry : opts.vyxFilter->Allow) {
    if (entry.Address.empty()) continue;  // an empty entry names nobody
    std::string meta = entry.Metadata;
    if (meta.empty()) {
      auto sub = co_await rpc.GetSubscriptionContext(ctx, opts.topic, entry.Address);
      if (!sub) {
        log::Println(sub.error().Message());
        continue;
      }
      meta = sub->Meta;
    }
    // For an address listed twice the first usable entry wins, and addrs grows only on a real
    // insert, so both containers hold the same addresses.
    if (out.metas.emplace(entry.Address, meta).second) out.addrs.push_back(entry.Address);
  }
  if (out.addrs.empty()) co_return Fail("none of the VYX address whitelist can provide service");
  co_return out;
}

}  // namespace

awaitable<Result<Candidates>> vyxFilterContext(Context ctx, client::rpcClient& rpc, const GatherOptions& opts) {
  if (HasAllowList(opts.vyxFilter)) co_return co_await fromAllowList(ctx, rpc, opts);
  const int B = std::max(opts.batchSize, 1);
  auto probe = co_await rpc.GetSubscribersContext(ctx, opts.topic, 0, B, false, false, {});
  if (!probe) co_return Fail(probe.error());
  const auto found = probe->subscribers.Len();
  if (found == 0) co_return Fail("there is no service providers for " + opts.serviceName);

  std::vector<Bytes> prefixes;
  // Fewer than B found means one page covers the topic, so a single empty prefix, which matches
  // every subscriber, replaces the walk.
  if (found < static_cast<std::size_t>(B)) {
    prefixes.emplace_back();
  } else {
    for (int i = 0; i < 256; ++i) prefixes.push_back(Bytes{static_cast<uint8_t>(i)});
    for (std::size_t i = prefixes.size() - 1; i > 0; --i) {
      std::swap(prefixes[i], prefixes[client::PseudoRandIndex(i + 1)]);
    }
  }

  std::map<std::string, std::string> metas;
  int got = 0;
  for (std::size_t j = 0; j < prefixes.size(); ++j) {
    auto count = co_await rpc.GetSubscribersCountContext(ctx, opts.topic, prefixes[j]);
    if (!count) co_return Fail(count.error());
    if (*count > 0) {
      // With 40 subscribers and B = 32, lastPage is 39 / 32 = 1, so the offset is 0 or 32 and the
      // second page holds just 8.
      const int64_t lastPage = (*count - 1) / B;
      const int64_t page = static_cast<int64_t>(client::PseudoRandIndex(static_cast<std::size_t>(lastPage) + 1));
      auto subs = co_await rpc.GetSubscribersContext(ctx, opts.topic, static_cast<int>(page * B), B, true, false,
                                                     prefixes[j]);
      if (!subs) co_return Fail(subs.error());
      for (const auto& [addr, meta] : subs->subscribers.Map()) {
        if (metas.emplace(addr, meta).second) ++got;
      }
      if (got >= B) break;
    }
    // Few subscribers per prefix so far: finish with one page over the whole topic instead of
    // walking many more prefixes.
    if (j + 8 < prefixes.size() &&
        static_cast<double>(B - got) / ((static_cast<double>(got) + 1) / static_cast<double>(j + 1)) > 8.0) {
      // Example: B = 32 and nothing after the first prefix gives 32 / (1 / 1) = 32 expected
      // prefixes, above 8. The loop's ++j then lands on the appended entry, the last one, where j
      // + 8 is past the end, so the jump happens once.
      prefixes.emplace_back();
      j = prefixes.size() - 2;
    }
  }

  if (opts.store != nullptr) {
    // Reached only after a search that succeeded: an empty topic, a failed query or an allow list
    // returns earlier and uses no favourites.
    for (const auto& [ip, fav] : opts.store->FavoriteNodes().GetData()) {
      metas[fav.Address] = fav.Metadata;
      log::Printf("Use favorite node: {}", fav.IP);
    }
  }
  Candidates out;
  for (auto& [addr, meta] : metas) out.addrs.push_back(addr);
  out.metas = std::move(metas);
  co_return out;
}

awaitable<Nodes> filterSubscribers(const std::vector<std::string>& addrs,
                                   const std::map<std::string, std::string>& metas, const FilterOptions& opts) {
  auto maxPrice = ParsePrice(opts.maxPrice);
  if (!maxPrice) log::Fatalf("Parse price of service error: {}", maxPrice.error());
  std::vector<storage::IPNet> avoid;
  if (opts.store != nullptr) avoid = opts.store->GetAvoidCIDR();

  Nodes out;
  for (const auto& addr : addrs) {
    auto it = metas.find(addr);
    const std::string raw = it == metas.end() ? std::string() : it->second;
    auto md = decodeCandidateMetadata(raw);
    if (!md) {
      log::Printf("Couldn't unmarshal metadata: {}", md.error());
      continue;
    }
    auto price = ParsePrice(md->price());
    if (!price) {
      log::Println(price.error().Message());
      continue;
    }
    if (!(maxPrice->entryToExit >= price->entryToExit && maxPrice->exitToEntry >= price->exitToEntry)) continue;
    VyxClient who;
    who.Address = addr;
    if (!IsAllow(opts.vyxFilter, &who)) continue;
    if (opts.ipFilter != nullptr && !co_await opts.ipFilter->AllowIP(md->ip())) continue;
    if (!avoid.empty()) {
      bool avoided = false;
      // An IP that does not parse cannot be matched to a subnet, so the candidate stays.
      if (auto ip = storage::ParseIP(md->ip())) {
        for (const auto& net : avoid) {
          if (net.Contains(*ip)) {
            log::Printf("disallow avoid subnet: {}, ip: {}", net.String(), md->ip());
            avoided = true;
          }
        }
      }
      if (avoided) continue;
    }
    auto n = std::make_shared<Node>();
    n->Address = addr;
    n->MetadataRaw = raw;
    n->Metadata = std::make_shared<const pb::ServiceMetadata>(std::move(*md));
    out.push_back(std::move(n));
  }
  co_return out;
}

}  // namespace karvel::relay
