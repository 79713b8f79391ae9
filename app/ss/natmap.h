#pragma once
// The UDP association table: one outgoing socket per peer, each with a reply copier that sends
// what comes back to that peer through the listening socket until the socket stays idle too long.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "app/ss/packet.h"
#include "base/asio.h"
#include "base/task.h"

namespace karvel::ss {

// The role of a reply copier.
enum class mode : int {
  // Remote half: each reply is prefixed with the SOCKS5 address of its source.
  remoteServer = 0,
  // Relay client: a leading SOCKS5 address is stripped from each reply.
  relayClient = 1,
  // SOCKS client: each reply is prefixed with 0, 0, 0 (it already starts with the source address).
  socksClient = 2,
};

// Room the copiers leave before a reply: a SOCKS5 IP address and a salt.
inline constexpr size_t kReplyHeadroom = 64;
inline constexpr size_t kDatagramSize = 65536;

class natmap : public std::enable_shared_from_this<natmap> {
 public:
  // timeout <= 0: entries never expire.
  explicit natmap(std::chrono::nanoseconds timeout) : timeout_(timeout) {}

  std::shared_ptr<PacketConn> Get(const std::string& key) const;
  void Set(const std::string& key, std::shared_ptr<PacketConn> pc);
  // Removes the entry and gives it back (null when there was none).
  std::shared_ptr<PacketConn> Del(const std::string& key);
  size_t Size() const;

  // Stores out under the peer's address text and starts its reply copier in group, on ex (the
  // executor that also serves the listening socket). Call on that executor.
  void Add(const udp::endpoint& peer, std::shared_ptr<PacketConn> listening, std::shared_ptr<PacketConn> out,
           mode role, TaskGroup& group, const Executor& ex);

 private:
  static awaitable<void> copy(std::shared_ptr<natmap> self, udp::endpoint peer, std::string key,
                              std::shared_ptr<PacketConn> listening, std::shared_ptr<PacketConn> out, mode role);

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<PacketConn>> m_;
  std::chrono::nanoseconds timeout_;
};

// "1.2.3.4:80" or "[::1]:80", the text form of an address in logs and as a table key.
std::string EndpointString(const asio::ip::address& ip, uint16_t port);
template <typename Endpoint>
std::string EndpointString(const Endpoint& ep) {
  return EndpointString(ep.address(), ep.port());
}

}  // namespace karvel::ss
