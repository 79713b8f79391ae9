#pragma once
// Marks the thread that shuts an I/O context down. Waiting frames are then destroyed, not resumed,
// and a wake-up sent from their destructors could reach a receive the context has already dropped.
namespace karvel {

namespace detail {
inline thread_local int contextShutdowns = 0;
}

inline bool InContextShutdown() { return detail::contextShutdowns > 0; }

class ContextShutdownScope {
 public:
  ContextShutdownScope() { ++detail::contextShutdowns; }
  ~ContextShutdownScope() { --detail::contextShutdowns; }
  ContextShutdownScope(const ContextShutdownScope&) = delete;
  ContextShutdownScope& operator=(const ContextShutdownScope&) = delete;
};

}  // namespace karvel
