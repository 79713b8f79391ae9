#pragma once
// The proxy core. The local half is a SOCKS5 server whose connections (and, with UDP, datagrams)
// go to a local tunnel entry in the Shadowsocks AEAD formats; the remote half takes them from its
// tunnel, reads the target address and connects or sends to the target.
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"

namespace karvel {
class IoPool;
}

namespace karvel::ss {

// Proxy settings. Key, RedirTCP, RedirTCP6, TCPTun, UDPTun, Plugin, PluginOpts and TCPCork are
// kept for the record's shape; nothing reads them (the password always gives the key).
struct Config {
  std::string Client;  // address of the default local tunnel entry
  std::string Server;  // listen address of the remote half
  std::string Cipher;
  std::string Key;
  std::string Password;
  std::string Socks;  // local SOCKS5 listen address
  std::string RedirTCP;
  std::string RedirTCP6;
  std::string TCPTun;
  std::string UDPTun;
  bool UDPSocks = false;
  bool UDP = false;
  bool TCP = false;
  std::string Plugin;
  std::string PluginOpts;
  bool Verbose = false;
  std::chrono::nanoseconds UDPTimeout{0};
  bool TCPCork = false;
  std::map<std::string, std::string> TargetToClient;  // target host -> local tunnel entry
  std::string DefaultClient;
  // Ports of this host that the remote half never connects or sends to, such as its own listen
  // port and the administration HTTP server's: a target with one of these ports on a loopback,
  // unspecified or local interface address is refused, so a tunnel peer cannot reach them.
  std::vector<uint16_t> RefusedLocalPorts;
};

// Whether ip:port is refused by ports (see Config::RefusedLocalPorts).
bool IsRefusedLocalTarget(const std::vector<uint16_t>& ports, const asio::ip::address& ip, uint16_t port);

// Sets the process-wide state, starts the modes (with Client: the SOCKS5 TCP mode when Socks is
// set, then the SOCKS5 UDP mode when also UDPSocks; with Server: the UDP remote mode when UDP,
// then the TCP remote mode when TCP), each in its own task, and returns the result of the first
// one to end. The modes that still run go on.
awaitable<Status> Start(Config config);
// The same, and when ctx ends first every mode and connection is stopped, waited for, and ctx's
// error returned.
awaitable<Status> Start(Config config, Context ctx);
// The same with the connections spread over the single-threaded contexts of connections: each
// accepted connection, with the connection it dials, runs on one of them. Without a pool they run
// on strands of the caller's executor.
awaitable<Status> Start(Config config, Context ctx, IoPool* connections);

// The local tunnel entry for a target address text: the entry mapped to the text before its
// first ":", else the default entry.
std::string getClient(std::string_view target);

}  // namespace karvel::ss
