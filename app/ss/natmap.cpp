/*
 * Carries replies of outgoing UDP sockets back to the peers they belong to. Add stores a socket
 * under its peer's address text and spawns copy, a coroutine that receives each reply, rewrites
 * its address header in place for the role, and sends it through the listening socket. When a
 * receive or send fails, idle timeout included, copy takes the entry out and closes the socket.
 * Each access to the map takes mu_.
 */
#include "app/ss/natmap.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "app/ss/socks.h"

namespace karvel::ss {

std::string EndpointString(const asio::ip::address& ip, uint16_t port) {
  asio::ip::address a = ip;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(port);
  return a.to_string() + ":" + std::to_string(port);
}

std::shared_ptr<PacketConn> natmap::Get(const std::string& key) const {
  std::shared_lock lk(mu_);
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : it->second;
}

void natmap::Set(const std::string& key, std::shared_ptr<PacketConn> pc) {
  std::unique_lock lk(mu_);
  m_[key] = std::move(pc);
}

std::shared_ptr<PacketConn> natmap::Del(const std::string& key) {
  std::unique_lock lk(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return nullptr;
  // Moved out before the erase, so the connection is not destroyed while mu_ is held.
  auto pc = std::move(it->second);
  m_.erase(it);
  return pc;
}

size_t natmap::Size() const {
  std::shared_lock lk(mu_);
  return m_.size();
}

void natmap::Add(const udp::endpoint& peer, std::shared_ptr<PacketConn> listening, std::shared_ptr<PacketConn> out,
                 mode role, TaskGroup& group, const Executor& ex) {
  std::string key = EndpointString(peer);
  // Stored before the copier starts, since its exit removes the entry.
  Set(key, out);
  group.Spawn(ex, copy(shared_from_this(), peer, key, std::move(listening), std::move(out), role), "natmap copy");
}

awaitable<void> natmap::copy(std::shared_ptr<natmap> self, udp::endpoint peer, std::string key,
                             std::shared_ptr<PacketConn> listening, std::shared_ptr<PacketConn> out, mode role) {
  std::vector<uint8_t> buf(kReplyHeadroom + kDatagramSize + PacketConn::kTailroom);
  std::span<uint8_t> all(buf);
  if (self->timeout_.count() > 0) out->SetReadTimeout(self->timeout_);
  for (;;) {
    udp::endpoint from;
    auto got = co_await out->ReceiveFrom(all.subspan(kReplyHeadroom, kDatagramSize), from);
    if (!got) break;
    // Taken from the view, because a salt shifts the payload: 64 without one, 80 after a 16-byte
    // salt.
    size_t off = static_cast<size_t>(got->data() - buf.data());
    size_t len = got->size();
    switch (role) {
      case mode::remoteServer: {
        uint8_t addr[19];
        size_t alen = PutAddr(from.address(), from.port(), addr);
        // An IPv4 source takes 7 bytes, so 64 becomes 57; the longest address, 19 bytes, still
        // leaves 45 for the salt.
        off -= alen;
        std::memcpy(buf.data() + off, addr, alen);
        len += alen;
        break;
      }
      case mode::relayClient: {
        size_t alen = SplitAddr(*got);
        if (alen == 0) continue;  // nothing after an address we cannot find
        off += alen;
        len -= alen;
        break;
      }
      case mode::socksClient:
        off -= 3;
        std::memset(buf.data() + off, 0, 3);
        len += 3;
        break;
    }
    auto sent = co_await listening->SendTo(all, off, len, peer);
    if (!sent) break;
  }
  // Only this copier removes its entry, so what is stored under the key is still out.
  auto removed = self->Del(key);
  if (removed && removed != out) self->Set(key, std::move(removed));
  // Closed after its entry is gone, so a later Get does not find a closed socket.
  out->Close();
}

}  // namespace karvel::ss
