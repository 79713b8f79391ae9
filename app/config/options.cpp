// The command-line options: long names, short forms, help texts, defaults and allowed values.
#include <CLI/CLI.hpp>

#include "app/config/config.h"

namespace karvel::config {

// Sets the defaults that hold until something overwrites them. AddOptions reads them while
// registering, so they must be in place by then to show in the help output. A field not set here,
// such as ConnectRetries or DialTimeout, keeps whatever the Opts type itself gives it.
Opts NewOpts() {
  Opts o;
  o.ConfigFile = "config.json";
  o.Cipher = "chacha20-ietf-poly1305";
  // The help texts give the unit as megabytes, so with 3 old files beside the live one the logs
  // take about (1 + 3) * 1 = 4 MB.
  o.LogMaxSize = 1;
  o.LogMaxBackups = 3;
  // A loopback address, so programs on other hosts can't reach the proxy unless the user picks
  // another one.
  o.LocalSocksAddr = "127.0.0.1:1080";
  // Address and gateway have to lie in one network under TunMask. Here they differ only in the
  // last octet, which the mask leaves free, so change the three together.
  o.TunDeviceAddr = "10.0.86.2";
  o.TunGateway = "10.0.86.1";
  o.TunMask = "255.255.255.0";
  o.TunDNS = {"1.1.1.1", "8.8.8.8"};
  o.VeskMinBalance = "0.01";
  o.VeskMaxPrice = "0.01";
  o.VeskMinFee = "0.00001";
  o.VeskFeeRatio = 0.1;
  o.VeskGeoDBPath = ".";
  o.VeskMeasureStoragePath = ".";
  o.VeskMeasureBandwidthBytes = 1;
  o.UDPIdleTime = 0;
  o.AdminIdentifier = "Karvel";
  o.WebRootPath = "web/dist";
  return o;
}

// Ties each command-line name to a field of o. CLI11 keeps references to the fields and writes
// them during parsing, so o must outlive the last parse of app. An option the user doesn't give
// leaves its field as it was. Names must be unique within app: CLI11 throws on a repeated one, and
// -h belongs to its help flag by default.
void AddOptions(CLI::App& app, Opts& o) {
  // A list option takes one item per occurrence; giving it at all replaces the default list.
  auto list = [&app](const std::string& names, std::vector<std::string>& field,
                     const std::string& help) {
    // A vector option would otherwise swallow the plain arguments that follow it. With extra
    // arguments off, "--tags a b" puts only a into the field, and two items need "--tags a --tags
    // b". Nothing splits on commas, so "a,b" stays one item. Returning the option lets a caller
    // chain further settings.
    return app.add_option(names, field, help)->allow_extra_args(false)->type_name("TEXT");
  };

  app.add_flag("-c,--client", o.Client, "Client mode");
  app.add_flag("-s,--server", o.Server, "Server mode");
  app.add_option("-f,--config-file", o.ConfigFile, "Config file path")->capture_default_str();
  app.add_flag("--address", o.Address,
               "Print client address (client mode) or admin address (server mode)");
  app.add_flag("--wallet-address", o.WalletAddress, "Print wallet address (server only)");
  app.add_flag("--version", o.Version, "Print version");
  app.add_option("--identifier", o.Identifier,
                 "VYX client identifier. A random one will be generated and saved to config.json "
                 "if not provided.");
  // Adding capture_default_str here would print whatever seed o holds at registration in the help
  // output.
  app.add_option("--seed", o.Seed,
                 "VYX client secret seed. A random one will be generated and saved to config.json "
                 "if not provided.");
  list("--rpc", o.SeedRPCServerAddr, "Seed RPC server address");
  app.add_option("--connect-retries", o.ConnectRetries,
                 "client connect retries, a negative value means unlimited retries.");
  // The check compares exactly, case included, so AES-256-GCM is refused here although FindCipher
  // in app/ss/cipher.cpp lower-cases its input. It covers parsed values, not the default already
  // in the field. A cipher added to kCiphers must be added to this set too, or the command line
  // rejects it.
  app.add_option("--cipher", o.Cipher,
                 "Socks proxy cipher. Dummy (no cipher) will not reduce security because VYX "
                 "tunnel already has end to end encryption.")
      ->capture_default_str()
      ->check(CLI::IsMember({"dummy", "chacha20-ietf-poly1305", "aes-128-gcm", "aes-256-gcm"}));
  app.add_option("--password", o.Password, "Socks proxy password");
  app.add_option("--dial-timeout", o.DialTimeout, "dial timeout in milliseconds");
  app.add_option("--session-window-size", o.SessionWindowSize, "vesk session window size (byte).");
  app.add_option("--log", o.LogFileName, "Log file path. Will write log to stdout if not provided.");
  app.add_option("--log-max-size", o.LogMaxSize,
                 "Maximum size in megabytes of the log file before it gets rotated.")
      ->capture_default_str();
  app.add_option("--log-max-backups", o.LogMaxBackups, "Maximum number of old log files to retain.")
      ->capture_default_str();
  app.add_option("--log-api-response-size", o.LogAPIResponseSize,
                 "(server only) Maximum size in bytes of get log api response. If log size is "
                 "greater than this value, only the lastest part of the log will be returned.");
  list("-a,--remote-admin-addr", o.RemoteAdminAddr, "(client only) Remote server admin address");
  list("-r,--remote-tunnel-addr", o.RemoteTunnelAddr,
       "(client only) Remote server tunnel address, not needed if remote server admin address is "
       "given");
  app.add_option("-l,--local-socks-addr", o.LocalSocksAddr,
                 "(client only) Local socks proxy listen address")
      ->capture_default_str();
  app.add_flag("--tun", o.Tun, "(client only) Enable TUN device, might require root privilege");
  app.add_option("--tun-addr", o.TunDeviceAddr, "(client only) TUN device IP address")
      ->capture_default_str();
  app.add_option("--tun-gateway", o.TunGateway, "(client only) TUN device gateway")
      ->capture_default_str();
  app.add_option("--tun-mask", o.TunMask,
                 "(client only) TUN device network mask, should be a prefixlen (a number) for "
                 "IPv6 address")
      ->capture_default_str();
  list("--tun-dns", o.TunDNS, "(client only) DNS resolvers for the TUN device (Windows only)")
      ->capture_default_str();
  app.add_option("--tun-name", o.TunName,
                 "(client only) TUN device name, will be ignored on MacOS. Default is Karvel-tun0 "
                 "on Linux and Karvel-tap0 on Windows.");
  app.add_flag("--vpn", o.VPN,
               "(client only) Enable VPN mode, might require root privilege. TUN device will be "
               "enabled when VPN mode is enabled.");
  list("--vpn-route", o.VPNRoute,
       "(client only) VPN routing table destinations, each item should be a valid CIDR. If not "
       "given, remote server's local IP addresses will be used.");
  app.add_flag("-t,--vesk", o.Vesk, "Enable vesk sessions");
  app.add_option("--vesk-min-balance", o.VeskMinBalance,
                 "(server only) Minimal balance to enable vesk sessions")
      ->capture_default_str();
  // The field is text because it holds either a price or a url. The parser doesn't check which, so
  // whoever reads it has to tell them apart.
  app.add_option("--vesk-max-price", o.VeskMaxPrice,
                 "(server only) Vesk max price in unit of VYX/MB. Can also be a url where the "
                 "price will be get dynamically at launch.")
      ->capture_default_str();
  app.add_option("--vesk-min-fee", o.VeskMinFee, "(server only) Vesk tricklet minimal txn fee")
      ->capture_default_str();
  app.add_option("--vesk-fee-ratio", o.VeskFeeRatio, "(server only) Vesk tricklet txn fee ratio")
      ->capture_default_str();
  list("--vesk-country", o.VeskCountry,
       "(server only) Vesk service node allowed country code, e.g. US. All countries will be "
       "allowed if not provided");
  app.add_option("--vesk-service-name", o.VeskServiceName,
                 "(server only) Vesk reverse service name");
  list("--vesk-allow-vyx-addr", o.VeskAllowVyxAddr,
       "(server only) Vesk service node allowed VYX address. All VYX address will be allowed if "
       "not provided");
  list("--vesk-disallow-vyx-addr", o.VeskDisallowVyxAddr,
       "(server only) Vesk service node disallowed VYX address. All VYX address will be allowed "
       "if not provided");
  list("--vesk-allow-ip", o.VeskAllowIp,
       "(server only) Vesk service node allowed IP. All IP will be allowed if not provided");
  list("--vesk-disallow-ip", o.VeskDisallowIp,
       "(server only) Vesk service node disallowed IP. All IP will be allowed if not provided");
  // The switches named "disable" work the other way round: giving one turns a function off, so
  // code that reads the field has to negate it.
  app.add_flag("--vesk-disable-download-geo-db", o.VeskDisableDownloadGeoDB,
               "(server only) Disable Vesk download geo db to disk");
  app.add_option("--vesk-geo-db-path", o.VeskGeoDBPath, "(server only) Path to store Vesk geo db")
      ->capture_default_str();
  app.add_flag("--vesk-disable-measure-bandwidth", o.VeskDisableMeasureBandwidth,
               "(server only) Disable Vesk measure bandwidth when selecting service nodes");
  app.add_option("--vesk-measure-storage-path", o.VeskMeasureStoragePath,
                 "(server only) Path to store Vesk measurement results")
      ->capture_default_str();
  app.add_option("--vesk-measure-bandwidth-bytes", o.VeskMeasureBandwidthBytes,
                 "(server only) Vesk measure bandwidth bytes to transmit when selecting service "
                 "nodes")
      ->capture_default_str();
  app.add_flag("--udp", o.UDP, "Support udp proxy");
  // By the help texts this counts seconds, while --dial-timeout counts milliseconds.
  app.add_option("--udp-idle-time", o.UDPIdleTime,
                 "UDP connections will be purged after idle time (in seconds). 0 is for no purge")
      ->capture_default_str();
  app.add_option("--admin-identifier", o.AdminIdentifier,
                 "(server only) Admin VYX client identifier prefix")
      ->capture_default_str();
  app.add_option("--admin-http", o.AdminHTTPAddr,
                 "(server only) Admin web GUI listen address (e.g. 127.0.0.1:8000)");
  app.add_flag("--disable-admin-http-api", o.DisableAdminHTTPAPI,
               "(server only) Disable admin http api so admin web GUI only show static assets");
  app.add_option("--web-root-path", o.WebRootPath, "(server only) Web root path")
      ->capture_default_str();
  list("--tags", o.Tags, "(server only) Tags that will be included in get info api");
  app.add_flag("-v,--verbose", o.Verbose,
               "Verbose mode, show logs on dialing/accepting connections");
}

}  // namespace karvel::config
