/*
 * Finds the country of an IP address from two cloud range lists, a country database file or an
 * online query, and keeps the file-based data fresh. For a file-based provider MaybeUpdateContext
 * comes first: it takes the process-wide lock, downloads into a temporary file when the data file
 * is stale or missing, renames that into place, publishes the loaded data through an atomic shared
 * pointer and then sets the ready flag. GetLocation works on a snapshot of that pointer without
 * the geolocation lock, so lookups go on during a download. Location::Match tests a rule against
 * the resulting location.
 */
#include "relay/geo/providers.h"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>

#include "base/format.h"
#include "base/log.h"
#include "relay/storage/http_get.h"
#include "relay/storage/json_file.h"

namespace karvel::relay::geo {

using nlohmann::ordered_json;
using storage::IPNet;
using storage::ParseCIDR;
using storage::ParseIP;

namespace {

constexpr auto kCountryDBTimeout = std::chrono::seconds(300);
// 1 GiB, the cap on the body of a database download.
constexpr uint64_t kMaxCountryDBBytes = 1ull << 30;
// 65536 bytes, the cap on one online reply.
constexpr uint64_t kMaxIP2CReplyBytes = 64 << 10;
constexpr int kIP2CAttempts = 3;

// The process-wide geolocation lock: one update (download included) at a time across every
// provider of every filter, so no two exits write the same file at once. Held across the
// download's waits, so it is an asynchronous lock; a waiter gives up when its context ends.
class GeoLock {
 public:
  // A function-local static is initialized once even when several threads arrive together, so
  // every caller gets the same lock.
  static GeoLock& Get() {
    static GeoLock lock;
    return lock;
  }

  // Returns true when the caller now owns the lock and must call Unlock, false when the context
  // ended first. A free lock is taken at once without looking at the context; otherwise the caller
  // queues and is served in order of arrival.
  awaitable<bool> Lock(const Context& ctx) {
    auto ex = co_await asio::this_coro::executor;
    auto w = std::make_shared<Waiter>(ex);
    {
      std::lock_guard lk(mu_);
      if (!held_) {
        held_ = true;
        co_return true;
      }
      // Queued under the same hold of mu_ that saw held_ set, so an Unlock cannot slip in between
      // and miss this waiter.
      waiters_.push_back(w);
    }
    Abandon guard{this, w};
    // The callback holds its own reference to the waiter, so the channel outlives this frame if
    // the callback is still running. The channel buffers one signal, so one sent before the
    // receive below starts is not lost, and a second one is simply not accepted.
    uint64_t reg = ctx.OnDone([w] { w->sig.try_send(ErrorCode{}); });
    // Wakes for a grant or for the end of the context; the signal itself does not say which, so
    // granted is read under mu_ afterwards.
    co_await w->sig.async_receive(use_tuple);
    ctx.Unregister(reg);
    // From here this function settles the outcome itself; without the flag, the guard's destructor
    // would pass on a lock that was just granted to the caller.
    guard.done = true;
    std::lock_guard lk(mu_);
    // A grant wins even if the context ended at the same moment. Returning false here would leave
    // held_ set with no owner, and every later caller would wait in vain.
    if (w->granted) co_return true;
    // Not granted means still queued, so the entry is removed before a later Unlock could hand the
    // lock to a caller that has gone.
    waiters_.remove(w);
    co_return false;
  }

  void Unlock() {
    std::lock_guard lk(mu_);
    UnlockLocked();
  }

 private:
  struct Waiter {
    explicit Waiter(Executor ex) : sig(ex, 1) {}
    asio::experimental::concurrent_channel<void(ErrorCode)> sig;
    bool granted = false;  // under mu_
  };
  // A waiting frame destroyed without resuming (its executor shut down) leaves the queue, and
  // passes the lock on if it had just been handed over.
  struct Abandon {
    GeoLock* lock;
    std::shared_ptr<Waiter> w;
    bool done = false;
    ~Abandon() {
      if (done) return;
      // Holding mu_ settles the race with Unlock: the waiter is either still in the queue or
      // already the owner.
      std::lock_guard lk(lock->mu_);
      if (w->granted) {
        lock->UnlockLocked();
      } else {
        lock->waiters_.remove(w);
      }
    }
  };

  // Requires mu_ to be held, which lets Unlock and Abandon share it without locking a
  // non-recursive mutex twice. With waiters queued, held_ stays true and ownership goes straight
  // to the front one, so a newcomer cannot overtake it.
  void UnlockLocked() {
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    auto w = waiters_.front();
    waiters_.pop_front();
    w->granted = true;
    w->sig.try_send(ErrorCode{});
  }

  std::mutex mu_;
  bool held_ = false;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// Releases the geolocation lock on every way out of an update, including destruction of a
// suspended coroutine frame. held stays false until Lock has succeeded, so a failed or abandoned
// wait unlocks nothing.
struct GeoLockHold {
  ~GeoLockHold() {
    if (held) GeoLock::Get().Unlock();
  }
  bool held = false;
};

// Explains a failed Lock: the context's own error if it has one, otherwise plain cancellation.
Error LockError(const Context& ctx) {
  if (auto e = ctx.Err()) return *e;
  return ErrCanceled();
}

// Removes a temporary file on every way out (a no-op once it was renamed).
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// A missing key, a value that is no string and a j that is no object all give the empty string,
// because find on a non-object returns end().
std::string Str(const ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The returned pointer points into doc and is valid only while doc lives unchanged. Null means the
// document does not have the expected shape.
const ordered_json* Prefixes(const ordered_json& doc) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find("prefixes");
  if (it == doc.end() || !it->is_array()) return nullptr;
  return &*it;
}

// An entry without the prefix field arrives as empty text and is passed over silently, while
// malformed text is logged. Either way the caller keeps the record with no network, and
// LookupRanges skips it.
std::optional<IPNet> ParsePrefix(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto net = ParseCIDR(text);
  if (!net) {
    log::Println(EscapeForLog(net.error().Message()));
    return std::nullopt;
  }
  return *net;
}

template <typename Info, typename Parse>
Result<Info> LoadRangeFile(const std::string& path, Parse parse) {
  ordered_json doc;
  if (auto st = storage::ReadJSON(path, doc); !st) return Fail(st.error());
  return parse(doc);
}

// Downloads a range document beside file and puts it in place only when it is a document of the
// expected shape; otherwise the file (and what was loaded from it) stays.
template <typename Parse>
awaitable<Status> DownloadRangeFile(Context ctx, std::string url, std::string file, Parse parse) {
  auto tmp = storage::CreateTempBeside(file, 0666);
  if (!tmp) co_return Fail(tmp.error());
  // Set up before the download, so a failed transfer, a bad document or a failed rename leaves no
  // temporary file behind.
  TempFile guard{*tmp};
  auto st = co_await storage::DownloadJsonFile(ctx, url, *tmp);
  if (!st) co_return st;
  ordered_json doc;
  if (auto rst = storage::ReadJSON(*tmp, doc); !rst) co_return rst;
  // The parsed result is used only as a check here; the caller loads the renamed file again
  // through LoadRangeFile.
  if (auto info = parse(doc); !info) co_return Fail(info.error());
  // rename swaps the name in one step, so a reader opening the file finds the whole old document
  // or the whole new one. It works only within one filesystem, hence a temporary file beside the
  // target.
  if (::rename(tmp->c_str(), file.c_str()) != 0) co_return Fail(storage::PathError("rename", file, errno));
  co_return Status{};
}

// Any stat failure gives the clock's epoch, which NeedUpdate takes as long expired; that is how a
// missing file leads to a download. Only failures other than a missing file are logged.
std::chrono::system_clock::time_point ModTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) log::Println(EscapeForLog(storage::PathError("stat", path, errno).Message()));
    return {};
  }
  // The cast is needed because the system clock's tick may be coarser than a nanosecond.
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

// The IP field decides alone when it is set; the country code counts only in a rule without an IP.
// An empty rule matches nothing, and a rule whose network does not parse is logged and matches
// nothing.
bool Location::Match(const Location& other) const {
  if (!IP.empty()) {
    std::string text = IP;
    bool hasMask = false;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
      if (text[i] == '/' && std::isdigit(static_cast<unsigned char>(text[i + 1]))) hasMask = true;
    }
    // A single address: a whole-address network of its own family.
    if (!hasMask) text += text.find(':') != std::string::npos ? "/128" : "/32";
    auto net = ParseCIDR(text);
    if (!net) {
      log::Println(EscapeForLog(net.error().Message()));
      return false;
    }
    auto ip = ParseIP(other.IP);
    return ip && net->Contains(*ip);
  }
  if (!CountryCode.empty()) {
    auto lower = [](std::string s) {
      // tolower is defined only for unsigned char values and EOF, so a plain char that may be
      // negative is cast first.
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    return lower(CountryCode) == lower(other.CountryCode);
  }
  return false;
}

// Built on first use and then constant, so lookups may share the reference without a lock. Keys
// are matched exactly, and a range whose region is not listed gives no country.
const std::map<std::string, std::string>& AWSRegionCountry() {
  static const std::map<std::string, std::string> table{
      {"us-east-1", "US"},      {"us-east-2", "US"},      {"us-west-1", "US"},      {"us-west-2", "US"},
      {"af-south-1", "ZA"},     {"ap-east-1", "HK"},      {"ap-south-1", "IN"},     {"ap-northeast-1", "JP"},
      {"ap-northeast-2", "KR"}, {"ap-northeast-3", "JP"}, {"ap-southeast-1", "SG"}, {"ap-southeast-2", "AU"},
      {"ca-central-1", "CA"},   {"eu-central-1", "DE"},   {"eu-west-1", "IE"},      {"eu-west-2", "GB"},
      {"eu-west-3", "FR"},      {"eu-south-1", "IT"},     {"eu-north-1", "SE"},     {"me-south-1", "BH"},
      {"sa-east-1", "BR"},
  };
  return table;
}

const std::map<std::string, std::string>& GCPRegionCountry() {
  static const std::map<std::string, std::string> table{
      {"asia-east1", "TW"},           {"asia-east2", "HK"},
      {"asia-northeast1", "JP"},      {"asia-northeast2", "JP"},
      {"asia-northeast3", "KR"},      {"asia-south1", "IN"},
      {"asia-southeast1", "SG"},      {"asia-southeast2", "ID"},
      {"australia-southeast1", "AU"}, {"europe-north1", "FI"},
      {"europe-west1", "BE"},         {"europe-west2", "GB"},
      {"europe-west3", "DE"},         {"europe-west4", "NL"},
      {"europe-west6", "CH"},         {"northamerica-northeast1", "CA"},
      {"southamerica-east1", "BR"},   {"us-central1", "US"},
      {"us-east1", "US"},             {"us-east4", "US"},
      {"us-west1", "US"},             {"us-west2", "US"},
      {"us-west3", "US"},             {"us-west4", "US"},
  };
  return table;
}

// Only a missing prefixes list is an error; other absent fields become empty strings. The result
// owns its strings and networks, so doc may go away afterwards.
Result<AWSGeoInfo> ParseAWSGeoInfo(const ordered_json& doc) {
  const ordered_json* list = Prefixes(doc);
  if (!list) return Fail(std::string("invalid AWS range document: no prefixes"));
  AWSGeoInfo info{.SyncToken = Str(doc, "syncToken"), .CreateDate = Str(doc, "createDate")};
  for (const auto& e : *list) {
    AWSIPInfo r{.IPPrefix = Str(e, "ip_prefix"), .Region = Str(e, "region"), .Service = Str(e, "service"),
                .NetworkBorderGroup = Str(e, "network_border_group")};
    r.network = ParsePrefix(r.IPPrefix);
    info.Prefixes.push_back(std::move(r));
  }
  return info;
}

Result<GCPGeoInfo> ParseGCPGeoInfo(const ordered_json& doc) {
  const ordered_json* list = Prefixes(doc);
  if (!list) return Fail(std::string("invalid GCP range document: no prefixes"));
  GCPGeoInfo info{.SyncToken = Str(doc, "syncToken"), .CreationTime = Str(doc, "creationTime")};
  for (const auto& e : *list) {
    // Scope holds the region name here, and GetLocation uses it as the key into the GCP table.
    GCPIPInfo r{.IPv4Prefix = Str(e, "ipv4Prefix"), .Service = Str(e, "service"), .Scope = Str(e, "scope")};
    r.network = ParsePrefix(r.IPv4Prefix);
    info.Prefixes.push_back(std::move(r));
  }
  return info;
}

awaitable<Status> GeoProvider::MaybeUpdate() { return MaybeUpdateContext(Context::Background()); }

FileProvider::FileProvider(std::string fileName, std::string url, std::chrono::system_clock::duration expiry)
    : url_(std::move(url)), expiry_(expiry), fileName_(std::move(fileName)) {}

// Returns a copy made under the mutex, since SetFileName may replace the string while another
// thread uses the result.
std::string FileProvider::FileName() const {
  std::lock_guard lk(nameMu_);
  return fileName_;
}

void FileProvider::SetFileName(std::string name) {
  std::lock_guard lk(nameMu_);
  fileName_ = std::move(name);
}

std::chrono::system_clock::time_point FileProvider::LastUpdate() const { return ModTime(FileName()); }

// Age is counted from the file's modification time and must exceed the limit: with the range
// lists' limit of 168 hours, a file 169 hours old is stale and one of exactly 168 hours is not.
bool FileProvider::NeedUpdate() const { return std::chrono::system_clock::now() - LastUpdate() > expiry_; }

AWSProvider::AWSProvider(std::string fileName, std::string url)
    : FileProvider(std::move(fileName), std::move(url), kRangeExpiry) {}

GCPProvider::GCPProvider(std::string fileName, std::string url)
    : FileProvider(std::move(fileName), std::move(url), kRangeExpiry) {}

namespace {
// The country of the first range holding ip whose region the table knows; empty when none does.
template <typename Info, typename Table, typename Field>
Location LookupRanges(const std::shared_ptr<const Info>& info, const std::string& ip, const Table& table,
                      Field region) {
  auto addr = ParseIP(ip);
  // With nothing loaded or an address that does not parse, the answer is empty rather than an
  // error, so the filter moves on to its next provider.
  if (!info || !addr) return {};
  for (const auto& r : info->Prefixes) {
    if (!r.network || !r.network->Contains(*addr)) continue;
    auto it = table.find(r.*region);
    // Ranges may overlap, so an unknown region does not end the search: if the first range holding
    // the address has an unlisted region and a later one has us-east-1, the answer is US.
    if (it == table.end()) continue;
    return Location{.IP = ip, .CountryCode = it->second};
  }
  return {};
}
}  // namespace

awaitable<Result<Location>> AWSProvider::GetLocation(std::string ip) {
  // The loaded pointer lives until the call returns, so an update that stores new ranges meanwhile
  // cannot free the ones being searched.
  Location loc = LookupRanges(info_.load(), ip, AWSRegionCountry(), &AWSIPInfo::Region);
  co_return loc;
}

awaitable<Result<Location>> GCPProvider::GetLocation(std::string ip) {
  Location loc = LookupRanges(info_.load(), ip, GCPRegionCountry(), &GCPIPInfo::Scope);
  co_return loc;
}

awaitable<Status> AWSProvider::MaybeUpdateContext(Context ctx) {
  // Declared before the wait so that its destructor covers every return below, keeping the lock
  // through download, load and publication.
  GeoLockHold hold;
  hold.held = co_await GeoLock::Get().Lock(ctx);
  if (!hold.held) co_return Fail(LockError(ctx));
  // Asked after the lock is won, so a download of the same file that finished during the wait
  // counts as fresh and is not repeated.
  bool need = NeedUpdate();
  // A fresh file with nothing loaded, as after a restart, goes on to the load below without a
  // download.
  if (!need && info_.load()) co_return Status{};
  std::string file = FileName();
  if (need) {
    log::Println("Updating AWS geo db");
    auto st = co_await DownloadRangeFile(ctx, url_, file, ParseAWSGeoInfo);
    if (!st) co_return st;
  }
  auto info = LoadRangeFile<AWSGeoInfo>(file, ParseAWSGeoInfo);
  if (!info) co_return Fail(info.error());
  // The data is stored before the flag, so a lookup that sees the flag set here also finds the
  // ranges.
  info_.store(std::make_shared<const AWSGeoInfo>(std::move(*info)));
  ready_.store(true);
  co_return Status{};
}

// Follows the same steps as the AWS update and competes for the same lock, so the two never
// download at the same time.
awaitable<Status> GCPProvider::MaybeUpdateContext(Context ctx) {
  GeoLockHold hold;
  hold.held = co_await GeoLock::Get().Lock(ctx);
  if (!hold.held) co_return Fail(LockError(ctx));
  bool need = NeedUpdate();
  if (!need && info_.load()) co_return Status{};
  std::string file = FileName();
  if (need) {
    log::Println("Updating GCP geo db");
    auto st = co_await DownloadRangeFile(ctx, url_, file, ParseGCPGeoInfo);
    if (!st) co_return st;
  }
  auto info = LoadRangeFile<GCPGeoInfo>(file, ParseGCPGeoInfo);
  if (!info) co_return Fail(info.error());
  info_.store(std::make_shared<const GCPGeoInfo>(std::move(*info)));
  ready_.store(true);
  co_return Status{};
}

// Owns one open MaxMind reader. Instances are handed out as shared pointers to const, so replacing
// the provider's pointer closes the old reader only after the last lookup holding it has finished.
class CountryDB {
 public:
  static Result<std::shared_ptr<const CountryDB>> Open(const std::string& path) {
    // The constructor is private, which rules out make_shared, so the object is created with new.
    auto db = std::shared_ptr<CountryDB>(new CountryDB());
    int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db->mmdb_);
    if (rc != MMDB_SUCCESS) {
      // For an I/O error the library's message is general and errno holds the actual cause, so
      // both go into the text.
      std::string why = rc == MMDB_IO_ERROR ? std::string(MMDB_strerror(rc)) + ": " + std::strerror(errno)
                                            : std::string(MMDB_strerror(rc));
      return Fail(Errorf("open country database {}: {}", path, why));
    }
    // Set only after a successful open, so the destructor does not close a reader that was never
    // opened.
    db->open_ = true;
    return std::shared_ptr<const CountryDB>(std::move(db));
  }
  ~CountryDB() {
    if (open_) MMDB_close(&mmdb_);
  }
  CountryDB(const CountryDB&) = delete;
  CountryDB& operator=(const CountryDB&) = delete;

  // The ISO country code of ip (empty when the database has none for it).
  Result<std::string> Country(const std::string& text, const storage::IP& ip) const {
    sockaddr_storage ss{};
    // The library takes a socket address, so the 4 or 16 address bytes are copied unchanged, in
    // network order, into the structure of the matching family.
    if (ip.Is4()) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      std::memcpy(&sa->sin_addr, ip.bytes.data(), 4);
    } else {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      std::memcpy(&sa->sin6_addr, ip.bytes.data(), 16);
    }
    int err = MMDB_SUCCESS;
    MMDB_lookup_result_s res = MMDB_lookup_sockaddr(&mmdb_, reinterpret_cast<const sockaddr*>(&ss), &err);
    // err reports a failure of the search itself; an address that is merely absent comes back with
    // found_entry unset and gives an empty code.
    if (err != MMDB_SUCCESS) return Fail(Errorf("error looking up {}: {}", Quote(text), MMDB_strerror(err)));
    if (!res.found_entry) return std::string();
    MMDB_entry_data_s data{};
    // The path arguments are variadic and must end with a null pointer.
    int st = MMDB_get_value(&res.entry, &data, "country", "iso_code", nullptr);
    // The entry exists but has no country code on this path, which counts as unknown and not as a
    // failure.
    if (st == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) return std::string();
    if (st != MMDB_SUCCESS) return Fail(Errorf("error looking up {}: {}", Quote(text), MMDB_strerror(st)));
    if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) return std::string();
    // The library's string is not null-terminated, so its length must be passed along.
    return std::string(data.utf8_string, data.data_size);
  }

 private:
  CountryDB() = default;
  mutable MMDB_s mmdb_{};
  bool open_ = false;
};

MaxMindProvider::MaxMindProvider(std::string fileName, std::string url)
    : FileProvider(std::move(fileName), std::move(url), kCountryDBExpiry) {}

// Holding the loaded pointer in db keeps the mapping open for the whole lookup, even if a refresh
// swaps in a new database. With no database loaded the answer is empty, not an error.
Result<Location> MaxMindProvider::Lookup(const std::string& ip) const {
  auto db = db_.load();
  if (!db) return Location{};
  auto addr = ParseIP(ip);
  if (!addr) return Fail(Errorf("error looking up {}: invalid IP address", Quote(ip)));
  auto code = db->Country(ip, *addr);
  if (!code) return Fail(code.error());
  return Location{.IP = ip, .CountryCode = *code};
}

awaitable<Result<Location>> MaxMindProvider::GetLocation(std::string ip) { co_return Lookup(ip); }

awaitable<Status> MaxMindProvider::MaybeUpdateContext(Context ctx) {
  GeoLockHold hold;
  hold.held = co_await GeoLock::Get().Lock(ctx);
  if (!hold.held) co_return Fail(LockError(ctx));
  bool need = NeedUpdate();
  if (!need && db_.load()) co_return Status{};
  std::string file = FileName();
  if (need) {
    log::Println("Updating geolite db");
    auto tmp = storage::CreateTempBeside(file, 0666);
    if (!tmp) co_return Fail(tmp.error());
    // Removes the temporary file if the download, the open or the rename fails; after the rename
    // its old name no longer exists.
    TempFile guard{*tmp};
    storage::HttpGetOptions opts;
    opts.timeout = kCountryDBTimeout;
    opts.toFile = *tmp;
    opts.maxBody = kMaxCountryDBBytes;
    auto resp = co_await storage::HttpGet(ctx, url_, std::move(opts));
    if (!resp) co_return Fail(resp.error());
    if (resp->status < 200 || resp->status > 299) co_return Fail(Errorf("bad status: {}", resp->status));
    // Opened before it replaces the file: a download that is no database leaves the old file and
    // the open reader alone. The new file is renamed into place, never written over the old one,
    // so lookups still reading the old mapping are not disturbed.
    auto db = CountryDB::Open(*tmp);
    if (!db) co_return Fail(db.error());
    if (::rename(tmp->c_str(), file.c_str()) != 0) co_return Fail(storage::PathError("rename", file, errno));
    // The reader opened on the temporary file is published as it is, since a mapping belongs to
    // the file and not to its name and so survives the rename.
    db_.store(std::move(*db));
    ready_.store(true);
    co_return Status{};
  }
  auto db = CountryDB::Open(file);
  if (!db) {
    // A file that is no database is removed, so the next refresh downloads it again.
    ::unlink(file.c_str());
    co_return Fail(db.error());
  }
  db_.store(std::move(*db));
  ready_.store(true);
  co_return Status{};
}

// Trailing slashes are dropped because GetLocation adds its own separator before the address.
IP2CProvider::IP2CProvider(std::string url, std::chrono::milliseconds timeout)
    : url_(std::move(url)), timeout_(timeout) {
  while (!url_.empty() && url_.back() == '/') url_.pop_back();
}

// Accepts exactly four fields separated by semicolons, the first beginning with 1, and takes the
// second as the country code: 1;US;USA;United States gives US. A trailing semicolon counts as one
// more, empty field.
Result<Location> ParseIP2CReply(const std::string& ip, const std::string& body) {
  // Has to come before the read of body[0], which needs at least one character.
  if (body.empty()) return Location{};
  if (body[0] != '1') return Fail(std::string("get ip2c result err"));
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t semi = body.find(';', start);
    parts.push_back(body.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  if (parts.size() != 4) return Fail(std::string("invalid response from ip2c service"));
  return Location{.IP = ip, .CountryCode = parts[1]};
}

awaitable<Result<Location>> IP2CProvider::GetLocation(std::string ip) {
  // Only a parsed address, in its canonical text, goes into the query's path.
  auto addr = ParseIP(ip);
  if (!addr) co_return Fail(Errorf("invalid IP address {}", Quote(ip)));
  std::string url = url_ + "/" + addr->String();
  std::optional<Error> last;
  for (int attempt = 0; attempt < kIP2CAttempts; ++attempt) {
    // Built anew for each attempt, because the options are moved into the request.
    storage::HttpGetOptions opts;
    opts.timeout = timeout_;
    opts.maxBody = kMaxIP2CReplyBytes;
    // The background context means no caller can cut the query short; only timeout_ bounds it, so
    // with the default of 10 seconds three failing attempts can take about 30.
    auto resp = co_await storage::HttpGet(Context::Background(), url, std::move(opts));
    // Only a failed request is repeated. Once a reply has arrived its parse result is final, even
    // when that is an error.
    if (resp) co_return ParseIP2CReply(ip, resp->body);
    log::Println(EscapeForLog(resp.error().Message()));
    last = resp.error();
  }
  // last is set here because the loop runs at least once and each turn that does not return stores
  // its error; that needs kIP2CAttempts to stay above zero.
  co_return Fail(*last);
}

}  // namespace karvel::relay::geo
