#pragma once
// Destination resolvers: an extension point through which destination names could be rewritten
// before sending. This program configures none, so every destination resolves to itself.
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "client/containers.h"

namespace karvel::client {

// The full resolver: the plain form plus a context form. An empty answer means the resolver does
// not handle the address.
class Resolver : public PlainResolver {
 public:
  virtual awaitable<Result<std::string>> ResolveContext(Context ctx, std::string address) = 0;
};

// Asks each resolver in order: an error ends the walk, a non-empty answer ends it resolved (true),
// an empty one passes on. When none answers, the input comes back unresolved (false).
awaitable<Result<std::pair<std::string, bool>>> ResolveDest(Context ctx, std::string address,
                                                             std::vector<std::shared_ptr<Resolver>> resolvers);
// Up to depth passes of ResolveDest; a pass that resolves nothing returns the current address;
// when every pass resolved (or depth <= 0), "resolve depth exceeded".
awaitable<Result<std::string>> ResolveDestN(Context ctx, std::string address,
                                            std::vector<std::shared_ptr<Resolver>> resolvers, int depth);
// ResolveDestN for each item; a failure is logged and the item dropped; an empty result from a
// non-empty list is "invalid destination".
awaitable<Result<std::vector<std::string>>> ResolveDests(Context ctx, std::vector<std::string> addresses,
                                                         std::vector<std::shared_ptr<Resolver>> resolvers,
                                                         int depth);

// The full resolvers of a ResolverArray; a null one or one without the context form fails with
// "resolver doesn't implement Resolver interface".
Result<std::vector<std::shared_ptr<Resolver>>> FullResolvers(const ResolverArray& resolvers);

}  // namespace karvel::client
