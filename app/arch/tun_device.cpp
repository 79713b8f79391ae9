/*
 * Wraps a Linux TUN descriptor as a packet device and sets up its interface by running system
 * commands. OpenTunDevice opens the clone device, binds it to an interface with ioctls, takes over
 * the name the kernel reports and only then assigns the address, since the commands need that
 * name. Addressing tries "ip" first and falls back to "ifconfig". The TunDevice object owns the
 * descriptor from the moment it is opened, so each later error return closes it.
 */
#include "app/arch/tun_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "app/arch/exec.h"
#include "app/util/util.h"
#include "base/format.h"
#include "base/log.h"

namespace karvel::arch {

TunDevice::TunDevice(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

TunDevice::~TunDevice() { Close(); }

void TunDevice::Close() {
  // The value -1 marks a closed device, so the destructor after an explicit Close does not close a
  // number that may since belong to another descriptor.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<size_t> TunDevice::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // Worked out before the message is formatted, because later library calls may change errno.
    bool again = errno == EAGAIN || errno == EWOULDBLOCK;
    return Fail(Error::New(fmt::format("read {}: {}", name_, std::strerror(errno)),
                           ErrorOpts{.temporary = again}));
  }
}

Status TunDevice::Write(std::span<const uint8_t> packet) {
  for (;;) {
    ssize_t n = ::write(fd_, packet.data(), packet.size());
    // The byte count is not compared with the packet size, as the descriptor takes a whole packet
    // per write.
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    // ENOBUFS counts as temporary here, unlike in Read: a full queue can drain, so a later packet
    // may go through.
    bool again = errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS;
    return Fail(Error::New(fmt::format("write {}: {}", name_, std::strerror(errno)),
                           ErrorOpts{.temporary = again}));
  }
}

namespace {

void LogCommandFailure(const CommandResult& r) {
  if (!r.output.empty()) log::Println(r.output);
  log::Println(util::ParseExecError(r.error));
}

// strconv.Atoi-style parse of a decimal prefix length.
Result<int> ParsePrefixLen(const std::string& mask) {
  int v = 0;
  const char* end = mask.data() + mask.size();
  auto [p, ec] = std::from_chars(mask.data(), end, v);
  // Syntax is judged before range. "24x" stops at the x and is invalid syntax; "99999999999" is
  // consumed to its end but does not fit an int, so it falls to the range check below.
  if (mask.empty() || ec == std::errc::invalid_argument || p != end) {
    return Fail(Errorf("strconv.Atoi: parsing {}: invalid syntax", Quote(mask)));
  }
  if (ec == std::errc::result_out_of_range) {
    return Fail(Errorf("strconv.Atoi: parsing {}: value out of range", Quote(mask)));
  }
  return v;
}

}  // namespace

Status ConfigureTunAddress(const std::string& name, const std::string& addr,
                           const std::string& mask) {
  // "replace" also succeeds when the address is already there, as on a persistent interface from
  // an earlier run, where "add" would fail.
  CommandResult r = RunCommand("ip", {"addr", "replace", addr + "/" + mask, "dev", name});
  if (!r.error) r = RunCommand("ip", {"link", "set", "dev", name, "up"});
  if (!r.error) return {};
  // r holds whichever of the two commands failed; that failure is only logged, and the result now
  // depends on ifconfig.
  LogCommandFailure(r);

  in_addr v4{};
  in6_addr v6{};
  std::string words;
  if (inet_pton(AF_INET, addr.c_str(), &v4) == 1) {
    words = fmt::format("{} inet {} netmask {} up", name, addr, mask);
  } else if (inet_pton(AF_INET6, addr.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(&v4, &v6.s6_addr[12], 4);
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &v4, text, sizeof text);
      words = fmt::format("{} inet {} netmask {} up", name, text, mask);
    } else {
      auto prefix = ParsePrefixLen(mask);
      if (!prefix) return Fail(Errorf("parse IPv6 prefixlen failed: {}", prefix.error()));
      words = fmt::format("{} inet6 {}/{} up", name, addr, *prefix);
    }
  } else {
    return Fail("invalid IP address");
  }

  std::vector<std::string> args;
  for (size_t pos = 0;;) {
    size_t sp = words.find(' ', pos);
    args.push_back(words.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos));
    if (sp == std::string::npos) break;
    pos = sp + 1;
  }
  r = RunCommand("ifconfig", args);
  if (!r.error) return {};
  if (!r.output.empty()) log::Println(r.output);
  return Fail(util::ParseExecError(r.error));
}

Result<std::unique_ptr<TunDevice>> OpenTunDevice(const std::string& name, const std::string& addr,
                                                 const std::string& gateway,
                                                 const std::string& mask, bool persist,
                                                 const std::vector<std::string>& dns) {
  (void)gateway;  // the point-to-point peer is reached through the device's own subnet
  (void)dns;      // resolvers are only given to the device on other platforms
  // Non-blocking mode is what lets the bridge's reader drain the queue and go back to waiting;
  // close-on-exec keeps this descriptor out of the commands run below.
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open /dev/net/tun: {}", std::strerror(errno)));
  // Owns the descriptor until the interface exists and its reported name is known.
  auto dev = std::make_unique<TunDevice>(fd, name);

  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // IFNAMSIZ is 16 and includes the terminator, so 15 bytes fit; the zeroed ifreq supplies the
  // terminator after the copy.
  if (name.size() >= IFNAMSIZ) return Fail(Errorf("TUN device name {} is too long", name));
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    return Fail(Errorf("ioctl TUNSETIFF {}: {}", name, std::strerror(errno)));
  }
  if (persist && ioctl(fd, TUNSETPERSIST, 1) < 0) {
    return Fail(Errorf("ioctl TUNSETPERSIST {}: {}", name, std::strerror(errno)));
  }
  // The kernel writes the final name back into ifr, and it can differ from the request: a pattern
  // such as "tun%d" comes back with a number.
  dev->SetName(std::string(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ)));

  if (auto st = ConfigureTunAddress(dev->Name(), addr, mask); !st) return Fail(st.error());
  return dev;
}
}  // namespace karvel::arch
