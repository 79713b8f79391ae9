/*
 * Turns the option record into JSON text and back, and keeps the file copy on disk in step with
 * it. One table of keys and member pointers drives encoding, decoding and merging, so the three
 * agree on which fields exist. LoadOrNewConfig reads the file or creates it; later a saving setter
 * takes the write lock, changes the record and calls save, which resolves links, encodes the whole
 * record and replaces the file. The private save takes no lock, so its callers must hold it.
 */
#include "app/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/util/rand.h"

namespace karvel::config {
namespace {

using OrderedJSON = nlohmann::ordered_json;

using FieldPtr = std::variant<std::string Config::*, int32_t Config::*, int64_t Config::*,
                              bool Config::*, double Config::*, std::vector<std::string> Config::*,
                              AddrList Config::*>;

// Ties a JSON key to a member of Config. The alternative held in field picks the code that handles
// the value, so a new member type needs its own alternative, an IsEmpty overload and a branch in
// DecodeField, whose last branch takes the rest for lists.
struct FieldDesc {
  const char* key;
  FieldPtr field;
};

// Every stored field with its JSON key, in the file's order.
const std::vector<FieldDesc>& Fields() {
  // Built once, on the first call. The ordered JSON object keeps insertion order, so moving a row
  // moves its key in the saved file. A member without a row is not loaded, saved or merged.
  static const std::vector<FieldDesc> fields = {
      {"identifier", &Config::Identifier},
      {"seed", &Config::Seed},
      {"seedRPCServerAddr", &Config::SeedRPCServerAddr},
      {"connectRetries", &Config::ConnectRetries},
      {"cipher", &Config::Cipher},
      {"password", &Config::Password},
      {"dialTimeout", &Config::DialTimeout},
      {"sessionWindowSize", &Config::SessionWindowSize},
      {"log", &Config::LogFileName},
      {"logMaxSize", &Config::LogMaxSize},
      {"logMaxBackups", &Config::LogMaxBackups},
      {"logAPIResponseSize", &Config::LogAPIResponseSize},
      {"remoteAdminAddr", &Config::RemoteAdminAddr},
      {"remoteTunnelAddr", &Config::RemoteTunnelAddr},
      {"localSocksAddr", &Config::LocalSocksAddr},
      {"tun", &Config::Tun},
      {"tunAddr", &Config::TunDeviceAddr},
      {"tunGateway", &Config::TunGateway},
      {"tunMask", &Config::TunMask},
      {"tunDNS", &Config::TunDNS},
      {"tunName", &Config::TunName},
      {"vpn", &Config::VPN},
      {"vpnRoute", &Config::VPNRoute},
      {"vesk", &Config::Vesk},
      {"veskMinBalance", &Config::VeskMinBalance},
      {"veskMaxPrice", &Config::VeskMaxPrice},
      {"veskMinFee", &Config::VeskMinFee},
      {"veskFeeRatio", &Config::VeskFeeRatio},
      {"veskCountry", &Config::VeskCountry},
      {"veskServiceName", &Config::VeskServiceName},
      {"veskAllowVyxAddr", &Config::VeskAllowVyxAddr},
      {"veskDisallowVyxAddr", &Config::VeskDisallowVyxAddr},
      {"veskAllowIp", &Config::VeskAllowIp},
      {"veskDisallowIp", &Config::VeskDisallowIp},
      {"veskDisableDownloadGeoDB", &Config::VeskDisableDownloadGeoDB},
      {"veskGeoDBPath", &Config::VeskGeoDBPath},
      {"veskDisableMeasureBandwidth", &Config::VeskDisableMeasureBandwidth},
      {"veskMeasureStoragePath", &Config::VeskMeasureStoragePath},
      {"veskMeasureBandwidthBytes", &Config::VeskMeasureBandwidthBytes},
      {"udp", &Config::UDP},
      {"udpIdleTime", &Config::UDPIdleTime},
      {"adminIdentifier", &Config::AdminIdentifier},
      {"adminHttpAddr", &Config::AdminHTTPAddr},
      {"disableAdminHttpApi", &Config::DisableAdminHTTPAPI},
      {"webRootPath", &Config::WebRootPath},
      {"tags", &Config::Tags},
      {"verbose", &Config::Verbose},
      {"acceptAddrs", &Config::AcceptAddrs},
      {"adminAddrs", &Config::AdminAddrs},
  };
  return fields;
}

bool IsEmpty(const std::string& v) { return v.empty(); }
bool IsEmpty(int32_t v) { return v == 0; }
bool IsEmpty(int64_t v) { return v == 0; }
bool IsEmpty(bool v) { return !v; }
bool IsEmpty(double v) { return v == 0; }
bool IsEmpty(const std::vector<std::string>& v) { return v.empty(); }
bool IsEmpty(const AddrList& v) { return !v || v->empty(); }

bool EqualFold(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal takes its length from a alone and would read past
  // a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// An exact key match wins; otherwise the first field whose key matches without regard to case.
const FieldDesc* FindField(std::string_view key) {
  for (const auto& f : Fields()) {
    if (key == f.key) return &f;
  }
  for (const auto& f : Fields()) {
    if (EqualFold(key, f.key)) return &f;
  }
  return nullptr;
}

std::string TypeName(const OrderedJSON& v) {
  if (v.is_number()) return "number";
  return v.type_name();
}

Error TypeError(std::string_view key, const OrderedJSON& v, std::string_view want) {
  return Errorf("config key {}: cannot use {} as {}", key, TypeName(v), want);
}

Result<std::vector<std::string>> DecodeList(std::string_view key, const OrderedJSON& v) {
  if (!v.is_array()) return Fail(TypeError(key, v, "a list of texts"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return Fail(TypeError(key, item, "a text"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

template <typename Int>
Result<Int> DecodeInt(std::string_view key, const OrderedJSON& v, std::string_view want) {
  // The parser stores integers without a minus sign as unsigned, and is_number_integer is true for
  // those as well, so this test has to come first. Read as int64_t, a value above its range would
  // turn negative before the check. For int32_t, 3000000000 is above 2147483647 and fails.
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
      return Fail(Errorf("config key {}: number {} overflows {}", key, n, want));
    }
    return static_cast<Int>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    if (n < std::numeric_limits<Int>::min() || n > std::numeric_limits<Int>::max()) {
      return Fail(Errorf("config key {}: number {} overflows {}", key, n, want));
    }
    return static_cast<Int>(n);
  }
  // Numbers with a fraction or an exponent are stored as floating point and end here, so 1.5 and
  // even 1e3 are type errors.
  return Fail(TypeError(key, v, want));
}

// Decodes one value into its field; null leaves a scalar alone and makes a list absent.
Status DecodeField(Config& c, const FieldDesc& f, const OrderedJSON& v) {
  return std::visit(
      [&](auto ptr) -> Status {
        using T = std::remove_reference_t<decltype(c.*ptr)>;
        if (v.is_null()) {
          if constexpr (std::is_same_v<T, AddrList>) {
            c.*ptr = std::nullopt;
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            (c.*ptr).clear();
          }
          return {};
        }
        if constexpr (std::is_same_v<T, std::string>) {
          if (!v.is_string()) return Fail(TypeError(f.key, v, "a text"));
          c.*ptr = v.get<std::string>();
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!v.is_boolean()) return Fail(TypeError(f.key, v, "a boolean"));
          c.*ptr = v.get<bool>();
        } else if constexpr (std::is_same_v<T, double>) {
          if (!v.is_number()) return Fail(TypeError(f.key, v, "a number"));
          c.*ptr = v.get<double>();
        } else if constexpr (std::is_same_v<T, int32_t>) {
          auto n = DecodeInt<int32_t>(f.key, v, "a 32-bit integer");
          if (!n) return Fail(n.error());
          c.*ptr = *n;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          auto n = DecodeInt<int64_t>(f.key, v, "an integer");
          if (!n) return Fail(n.error());
          c.*ptr = *n;
        } else {
          // Both list types come here. Assigning to an AddrList makes it present even for [],
          // which is how an empty list stays distinct from null.
          auto list = DecodeList(f.key, v);
          if (!list) return Fail(list.error());
          c.*ptr = std::move(*list);
        }
        return {};
      },
      f.field);
}

// The encoder writes <, > and & as \u escapes, like the HTML-safe JSON encoders do; they can only
// occur inside texts, so replacing them in the output is exact.
std::string EscapeHTMLChars(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char ch = in[i];
    if (ch == '<') {
      out += "\\u003c";
    } else if (ch == '>') {
      out += "\\u003e";
    } else if (ch == '&') {
      out += "\\u0026";
    } else if (ch == '\xe2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xa8' || in[i + 2] == '\xa9')) {
      // U+2028 and U+2029 take three bytes in UTF-8, E2 80 A8 and E2 80 A9. The last byte picks
      // the escape, and i moves on by two here and by one in the loop.
      out += in[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += ch;
    }
  }
  return out;
}

std::string ErrnoText(int err) { return std::strerror(err); }

constexpr size_t kMaxConfigFileSize = 16 << 20;

// Writes data to path without ever leaving a partial file: a temporary file in the same folder,
// owner-only, is written and flushed, then renamed over the old file.
Status WriteFileAtomic(const std::string& path, const std::string& data) {
  namespace fs = std::filesystem;
  fs::path target(path);
  fs::path dir = target.parent_path();
  // A bare name such as config.json has no parent, so the temporary file goes into the current
  // folder. It must share the target's folder because rename cannot cross file systems.
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return Fail(Errorf("open {}: {}", path, ErrnoText(errno)));
  std::string tmp(name.data());
  // Cleans up for the steps made while fd is open. The error number is passed in by value because
  // close and unlink may change errno before the message is built.
  auto fail = [&](std::string_view op, int err) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Errorf("{} {}: {}", op, path, ErrnoText(err)));
  };
  // Sets mode 0600 whatever the umask is, before any data is written.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return fail("chmod", errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  // The data has to reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // The fail helper is not used from here on: it would close fd a second time, and by then the
  // number might belong to a file opened by another thread.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Errorf("close {}: {}", path, ErrnoText(err)));
  }
  // The swap happens in one step, so a reader opens either the old text or the new one. It fails
  // when path is a folder, and the temporary file is then removed.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Errorf("rename {}: {}", path, ErrnoText(err)));
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// The file a path names once every symbolic link on its last part is followed (the last target
// may not exist yet).
Result<std::string> FollowLinks(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p(path);
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    // A missing file also ends the walk, which lets save create the target of a dangling link.
    if (ec || !fs::is_symlink(st)) return p.string();
    fs::path to = fs::read_symlink(p, ec);
    if (ec) return Fail(Errorf("readlink {}: {}", p.string(), ec.message()));
    // A relative target counts from the link's own folder: /d/link.json pointing at sub/real.json
    // becomes /d/sub/real.json.
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  return Fail(Errorf("open {}: {}", path, ErrnoText(ELOOP)));
}

bool IsHexText(const std::string& s) {
  if (s.size() % 2 != 0) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; });
}

std::vector<std::string> Union(const AddrList& current, const std::vector<std::string>& add) {
  // The set sorts the result and drops duplicates: b, a, b joined with a, c, c gives a, b, c. An
  // absent list counts as empty.
  std::set<std::string> all(add.begin(), add.end());
  if (current) all.insert(current->begin(), current->end());
  return {all.begin(), all.end()};
}

std::vector<std::string> Difference(const AddrList& current,
                                    const std::vector<std::string>& remove) {
  // Sorted and free of duplicates like Union, even when nothing matches. The callers wrap the
  // result in an AddrList, so an absent list becomes an empty one.
  std::set<std::string> all;
  if (current) all.insert(current->begin(), current->end());
  for (const auto& r : remove) all.erase(r);
  return {all.begin(), all.end()};
}

}  // namespace

std::string Config::Encode() const {
  OrderedJSON j = OrderedJSON::object();
  for (const auto& f : Fields()) {
    std::visit(
        [&](auto ptr) {
          using T = std::remove_cvref_t<decltype(this->*ptr)>;
          const auto& v = this->*ptr;
          if constexpr (std::is_same_v<T, AddrList>) {
            // Pattern lists skip the emptiness test: an absent one is written as null and an empty
            // one as [], and Decode restores the same state from either.
            j[f.key] = v ? OrderedJSON(*v) : OrderedJSON(nullptr);
          } else {
            bool always = false;
            if constexpr (std::is_same_v<T, std::string>) {
              // These two keys appear in the file even when empty. The comparison compiles only
              // for std::string members, hence the if constexpr around it.
              always = ptr == &Config::Identifier || ptr == &Config::Seed;
            }
            if (always || !IsEmpty(v)) j[f.key] = v;
          }
        },
        f.field);
  }
  // Bytes that are not valid UTF-8 become U+FFFD; with the default handler dump would throw
  // instead.
  return EscapeHTMLChars(j.dump(1, ' ', false, OrderedJSON::error_handler_t::replace));
}

// Fields are set as the keys are met, so an error leaves the earlier ones changed; LoadOrNewConfig
// drops the record in that case. A field whose key is missing keeps its value.
Status Config::Decode(const std::string& text) {
  OrderedJSON j;
  try {
    j = OrderedJSON::parse(text);
  } catch (const OrderedJSON::exception& e) {
    // Syntax errors and numbers beyond a double's range ("1e400") alike.
    // Drop the library's "[json.exception...] " tag; the rest says what and where.
    std::string msg = e.what();
    if (auto pos = msg.find("] "); pos != std::string::npos) msg = msg.substr(pos + 2);
    return Fail(Errorf("invalid JSON: {}", msg));
  }
  if (j.is_null()) return {};
  if (!j.is_object()) return Fail(Errorf("cannot use JSON {} as a configuration object",
                                         TypeName(j)));
  for (const auto& [key, value] : j.items()) {
    const FieldDesc* f = FindField(key);
    // Encode writes table keys alone, so an unknown key is gone after the next save.
    if (!f) continue;
    if (auto st = DecodeField(*this, *f, value); !st) return st;
  }
  return {};
}

// Expects the write lock to be held; std::shared_mutex is not recursive, so taking it here would
// deadlock the setters. An empty path counts as success, so they also work on a copy that has no
// file.
Status Config::save() const {
  if (path_.empty()) return {};
  // Through a symbolic link the file it points at is replaced, and the link stays.
  auto target = FollowLinks(path_);
  if (!target) return Fail(target.error());
  return WriteFileAtomic(*target, Encode());
}

Status Config::Save() {
  std::unique_lock lock(mu_.Get());
  return save();
}

AddrList Config::GetAcceptAddrs() const {
  std::shared_lock lock(mu_.Get());
  return AcceptAddrs;
}

AddrList Config::GetAdminAddrs() const {
  std::shared_lock lock(mu_.Get());
  return AdminAddrs;
}

// A change whose save fails is taken back, so the record never claims what the file lacks.
template <typename T>
Status Config::setAndSave(T Config::*field, T value) {
  // The new value goes in first because save encodes the record itself. The caller holds the write
  // lock throughout, so the getters do not see a value that is later taken back.
  T old = std::exchange(this->*field, std::move(value));
  auto st = save();
  if (!st) this->*field = std::move(old);
  return st;
}

Status Config::SetAcceptAddrs(const std::vector<std::string>& addrs) {
  std::unique_lock lock(mu_.Get());
  // The list is stored as given, with its order and duplicates. It is present even when addrs is
  // empty, so the file then shows [] and not null.
  return setAndSave(&Config::AcceptAddrs, AddrList(addrs));
}

Status Config::SetAdminAddrs(const std::vector<std::string>& addrs) {
  std::unique_lock lock(mu_.Get());
  return setAndSave(&Config::AdminAddrs, AddrList(addrs));
}

Status Config::AddAcceptAddrs(const std::vector<std::string>& addrs) {
  std::unique_lock lock(mu_.Get());
  // The old list is read under the same lock that covers the save, so two adds at once cannot lose
  // one another's items.
  return setAndSave(&Config::AcceptAddrs, AddrList(Union(AcceptAddrs, addrs)));
}

Status Config::AddAdminAddrs(const std::vector<std::string>& addrs) {
  std::unique_lock lock(mu_.Get());
  return setAndSave(&Config::AdminAddrs, AddrList(Union(AdminAddrs, addrs)));
}

Status Config::RemoveAcceptAddrs(const std::vector<std::string>& addrs) {
  std::unique_lock lock(mu_.Get());
  return setAndSave(&Config::AcceptAddrs, AddrList(Difference(AcceptAddrs, addrs)));
}

Status Config::RemoveAdminAddrs(const std::vector<std::string>& addrs) {
  std::unique_lock lock(mu_.Get());
  return setAndSave(&Config::AdminAddrs, AddrList(Difference(AdminAddrs, addrs)));
}

Status Config::SetAdminHTTPAPI(bool disable) {
  std::unique_lock lock(mu_.Get());
  return setAndSave(&Config::DisableAdminHTTPAPI, disable);
}

std::pair<std::string, std::vector<std::string>> Config::GetVeskServiceAndCountry() const {
  std::shared_lock lock(mu_.Get());
  return {VeskServiceName, VeskCountry};
}

Status Config::SetVeskConfig(const std::string& serviceName, const std::vector<std::string>& countries,
                             const std::vector<std::string>& allowVyxAddrs,
                             const std::vector<std::string>& disallowVyxAddrs,
                             const std::vector<std::string>& allowIPs, const std::vector<std::string>& disallowIPs) {
  std::unique_lock lock(mu_.Get());
  auto oldName = std::exchange(VeskServiceName, serviceName);
  auto oldCountry = std::exchange(VeskCountry, countries);
  auto oldAllowVyx = std::exchange(VeskAllowVyxAddr, allowVyxAddrs);
  auto oldDisallowVyx = std::exchange(VeskDisallowVyxAddr, disallowVyxAddrs);
  auto oldAllowIp = std::exchange(VeskAllowIp, allowIPs);
  auto oldDisallowIp = std::exchange(VeskDisallowIp, disallowIPs);
  auto st = save();
  if (!st) {
    // As the other setters: a change that could not be saved is taken back as a whole.
    VeskServiceName = std::move(oldName);
    VeskCountry = std::move(oldCountry);
    VeskAllowVyxAddr = std::move(oldAllowVyx);
    VeskDisallowVyxAddr = std::move(oldDisallowVyx);
    VeskAllowIp = std::move(oldAllowIp);
    VeskDisallowIp = std::move(oldDisallowIp);
  }
  return st;
}

Status Config::SetSeed(const std::string& seed) {
  constexpr size_t kSeedBytes = 32;
  // Both checks run before the lock and the change. Length 63 fails as not hex because it is odd,
  // while 62 is valid hex and gets the length message, which asks for 32 * 2 = 64.
  if (!IsHexText(seed)) return Fail("invalid seed string, should be a hex string");
  if (seed.size() != kSeedBytes * 2) {
    return Fail(Errorf("invalid seed string length {}, should be {}", seed.size(), kSeedBytes * 2));
  }
  std::unique_lock lock(mu_.Get());
  return setAndSave(&Config::Seed, seed);
}

void Config::SetPlatformSpecificDefaultValues() {
  if (TunName.empty()) TunName = "Karvel-tun0";
}

Result<Config> LoadOrNewConfig(const std::string& path) {
  // An empty path would make a copy that is never saved: every start would silently get a new
  // identity.
  if (path.empty()) return Fail("config file path is empty");
  Config conf;
  conf.path_ = path;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // Just a missing file leads to a new one. Another error, such as denied permission, is
    // returned so that an existing file is not replaced by an empty record.
    if (err != ENOENT) return Fail(Errorf("open {}: {}", path, ErrnoText(err)));
    conf.AcceptAddrs = std::vector<std::string>{};
    conf.AdminAddrs = std::vector<std::string>{};
    if (auto st = conf.Save(); !st) return Fail(st.error());
    return conf;
  }
  std::string text;
  char buf[8192];
  // The size is tested before a read, so text goes at most 8192 bytes past the limit. A file of
  // exactly 16777216 bytes still loads, and one byte more is refused.
  for (;;) {
    // A configuration is a few kilobytes; a path to something endless (a device, a huge file)
    // must not take all memory.
    if (text.size() > kMaxConfigFileSize) {
      ::close(fd);
      return Fail(Errorf("read {}: config file is larger than {} bytes", path, kMaxConfigFileSize));
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(Errorf("read {}: {}", path, ErrnoText(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (auto st = conf.Decode(text); !st) return Fail(st.error());
  return conf;
}

void MergeConfig(Config& to, const Config& from) {
  for (const auto& f : Fields()) {
    std::visit(
        [&](auto ptr) {
          // With 0 in to and 60 in from the result is 60; with 5 in to it stays 5. A 0 or false
          // counts as unset, however it got there.
          if (IsEmpty(to.*ptr)) to.*ptr = from.*ptr;
        },
        f.field);
  }
}

std::string RandomIdentifier() {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string id(6, ' ');
  // RandIntn must stay within 0 to 35 here, the valid indexes of the 36 characters.
  for (auto& ch : id) ch = kChars[util::RandIntn(static_cast<int>(kChars.size()))];
  return id;
}

}  // namespace karvel::config
