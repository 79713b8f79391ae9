#pragma once
// The TUN device: a read-write-close stream of whole IP packets.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace karvel::arch {

class TunDevice {
 public:
  // Takes ownership of fd, a non-blocking descriptor that reads and writes whole packets.
  TunDevice(int fd, std::string name);
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  int Fd() const { return fd_; }
  // One packet, or 0 at the end of the device; would-block is an error with temporary set.
  Result<size_t> Read(std::span<uint8_t> buf);
  Status Write(std::span<const uint8_t> packet);
  void Close();

 private:
  int fd_;
  std::string name_;
};

// Opens (or attaches to) the TUN interface name without packet information, optionally
// persistent, and gives it its address with "ip" (or "ifconfig" when "ip" fails). The DNS list is
// not used on this platform.
Result<std::unique_ptr<TunDevice>> OpenTunDevice(const std::string& name, const std::string& addr,
                                                 const std::string& gateway,
                                                 const std::string& mask, bool persist,
                                                 const std::vector<std::string>& dns);

// The address set-up of OpenTunDevice alone (steps after the device exists).
Status ConfigureTunAddress(const std::string& name, const std::string& addr,
                           const std::string& mask);

}  // namespace karvel::arch
