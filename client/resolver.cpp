/*
 * Rewrites destination addresses through a chain of resolvers, in layers: one pass over the chain,
 * repeated passes on one address, then a list of addresses taken one at a time. FullResolvers
 * builds the chain that the coroutines take.
 */
#include "client/resolver.h"

#include "base/log.h"
#include "client/errors.h"

namespace karvel::client {

awaitable<Result<std::pair<std::string, bool>>> ResolveDest(Context ctx, std::string address,
                                                             std::vector<std::shared_ptr<Resolver>> resolvers) {
  for (const auto& r : resolvers) {
    // Entries are dereferenced unchecked, so the list must hold no null pointer.
    auto answer = co_await r->ResolveContext(ctx, address);
    if (!answer) co_return Fail(answer.error());
    if (!answer->empty()) co_return std::pair<std::string, bool>(std::move(*answer), true);
  }
  co_return std::pair<std::string, bool>(std::move(address), false);
}

awaitable<Result<std::string>> ResolveDestN(Context ctx, std::string address,
                                            std::vector<std::shared_ptr<Resolver>> resolvers, int depth) {
  // The last pass, which resolves nothing, counts too: if a becomes b and b becomes c, depth 3
  // returns c but depth 2 fails.
  for (int i = 0; i < depth; ++i) {
    auto r = co_await ResolveDest(ctx, address, resolvers);
    if (!r) co_return Fail(r.error());
    if (!r->second) co_return std::move(r->first);
    address = std::move(r->first);
  }
  co_return Fail(ErrResolveLimit);
}

awaitable<Result<std::vector<std::string>>> ResolveDests(Context ctx, std::vector<std::string> addresses,
                                                         std::vector<std::shared_ptr<Resolver>> resolvers,
                                                         int depth) {
  std::vector<std::string> out;
  if (addresses.empty()) co_return out;
  for (auto& a : addresses) {
    auto r = co_await ResolveDestN(ctx, a, resolvers, depth);
    if (!r) {
      log::Println(r.error().Message());
      continue;
    }
    out.push_back(std::move(*r));
  }
  // An empty input has already returned, so an empty out means that every item failed.
  if (out.empty()) co_return Fail(ErrInvalidDestination);
  co_return out;
}

Result<std::vector<std::shared_ptr<Resolver>>> FullResolvers(const ResolverArray& resolvers) {
  std::vector<std::shared_ptr<Resolver>> out;
  for (const auto& r : resolvers.Elems()) {
    // The cast gives null both for a null entry and for one of another type, so one test covers
    // both.
    auto full = std::dynamic_pointer_cast<Resolver>(r);
    if (!full) return Fail(ErrInvalidResolver);
    out.push_back(std::move(full));
  }
  return out;
}

}  // namespace karvel::client
