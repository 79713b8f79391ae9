/*
 * Builds settings records by starting from a base and laying the caller's non-empty fields over
 * it. The Over overloads decide per type what counts as non-empty, and the Merge functions apply
 * them with one explicit call per field, so a field added to a record is dropped from the result
 * until it gets its own call here. The default seed URLs are derived once from the build setting
 * and copied into the client, wallet and RPC defaults.
 */
#include "client/config.h"

#include <string_view>
#include <vector>

#ifndef KARVEL_SEED_HOSTS
#define KARVEL_SEED_HOSTS "seed.vyx.example"
#endif

namespace karvel::client {

namespace {

constexpr int kDefaultSeedCount = 9;

// The override rule: a non-empty field of the given record replaces the base's.
void Over(int32_t& dst, int32_t src) {
  // Only 0 means unset, so a negative value does replace the base: -1 for ConnectRetries survives
  // the merge. The destination is a non-const reference, so a numeric field of another width fails
  // to compile instead of being converted.
  if (src != 0) dst = src;
}
void Over(int64_t& dst, int64_t src) {
  if (src != 0) dst = src;
}
void Over(bool& dst, bool src) {
  // A flag can be raised but not lowered: if the base holds true, a false in the given record
  // leaves it true.
  if (src) dst = true;
}
void Over(std::string& dst, const std::string& src) {
  if (!src.empty()) dst = src;
}
void Over(Bytes& dst, const Bytes& src) {
  if (!src.empty()) dst = src;
}
void Over(StringArray& dst, const StringArray& src) {
  if (src.Len() > 0) dst = src;
}
void Over(ResolverArray& dst, const ResolverArray& src) {
  // The list is copied but its elements are shared pointers, so the merged record refers to the
  // same resolver objects as the given one.
  if (src.Len() > 0) dst = src;
}
void Over(DialContextFunc& dst, const DialContextFunc& src) {
  if (src) dst = src;
}

// Shared by MergeClientConfig and MergeMessageConfig, so the record nested in the client settings
// and a separate one follow the same rule.
void OverMessage(MessageConfig& dst, const MessageConfig& src) {
  Over(dst.Unencrypted, src.Unencrypted);
  Over(dst.NoReply, src.NoReply);
  Over(dst.MaxHoldingSeconds, src.MaxHoldingSeconds);
  Over(dst.MessageID, src.MessageID);
  Over(dst.TxPool, src.TxPool);
  Over(dst.Offset, src.Offset);
  Over(dst.Limit, src.Limit);
}

void OverScrypt(ScryptConfig& dst, const ScryptConfig& src) {
  Over(dst.Salt, src.Salt);
  Over(dst.N, src.N);
  Over(dst.R, src.R);
  Over(dst.P, src.P);
}

// Splits the build setting at commas and semicolons. For "a,;b" it takes "a", skips the empty
// piece between the separators, then takes "b". Spaces are not trimmed.
std::vector<std::string> SeedHosts() {
  std::vector<std::string> hosts;
  std::string_view all = KARVEL_SEED_HOSTS;
  while (!all.empty()) {
    auto cut = all.find_first_of(",;");
    std::string_view h = all.substr(0, cut);
    if (!h.empty()) hosts.emplace_back(h);
    // Without this exit the last piece would loop forever: npos + 1 wraps to 0, and removing 0
    // characters leaves the text as it was.
    if (cut == std::string_view::npos) break;
    all.remove_prefix(cut + 1);
  }
  // Keeps the list non-empty, since DefaultSeedRPCServerAddr takes an index modulo its size.
  if (hosts.empty()) hosts.emplace_back("seed.vyx.example");
  return hosts;
}

}  // namespace

// Works on a copy of base, so the result may be assigned back to the record passed as base, as
// MergeClientConfig does.
zeq::Config MergeSessionConfigOver(const zeq::Config& base, const zeq::Config& over) {
  zeq::Config c = base;
  Over(c.NonStream, over.NonStream);
  Over(c.SessionWindowSize, over.SessionWindowSize);
  Over(c.MTU, over.MTU);
  Over(c.MinConnWindowSize, over.MinConnWindowSize);
  Over(c.MaxAckSeqListSize, over.MaxAckSeqListSize);
  Over(c.FlushInterval, over.FlushInterval);
  Over(c.Linger, over.Linger);
  Over(c.InitialRetransmissionTimeout, over.InitialRetransmissionTimeout);
  Over(c.MaxRetransmissionTimeout, over.MaxRetransmissionTimeout);
  Over(c.SendAckInterval, over.SendAckInterval);
  Over(c.CheckTimeoutInterval, over.CheckTimeoutInterval);
  Over(c.CheckBytesReadInterval, over.CheckBytesReadInterval);
  Over(c.SendBytesReadThreshold, over.SendBytesReadThreshold);
  return c;
}

RPCConfig RPCConfigOf(const RPCConfigInterface& conf) {
  RPCConfig c(conf.RPCGetSeedRPCServerAddr(), conf.RPCGetRPCTimeout(), conf.RPCGetConcurrency());
  // The dial hook sits in a separate interface, so it is found by a cast at run time. A view that
  // doesn't implement that interface leaves the hook empty.
  if (auto* d = dynamic_cast<const dialConfigInterface*>(&conf)) c.HttpDialContext = d->RPCGetHttpDialContext();
  return c;
}

StringArray DefaultSeedRPCServerAddr() {
  // The host list is cycled to fill nine entries, so one configured name gives nine equal URLs.
  static const std::vector<std::string> urls = [] {
    // Runs on the first call only; the language makes concurrent first callers wait until the
    // static list is complete.
    auto hosts = SeedHosts();
    std::vector<std::string> out;
    for (int i = 0; i < kDefaultSeedCount; ++i) {
      // With two hosts a and b, indexes 0 to 8 give a five times and b four times.
      out.push_back("http://" + hosts[static_cast<std::size_t>(i) % hosts.size()] + ":30003");
    }
    return out;
  }();
  return StringArray(urls);
}

MessageConfig DefaultMessageConfig() {
  MessageConfig m;
  m.Limit = 1000;
  return m;
}

zeq::Config DefaultClientSessionConfig() {
  zeq::Config s;
  s.MTU = 1024;
  return s;
}

ClientConfig GetDefaultClientConfig() {
  ClientConfig c;
  c.SeedRPCServerAddr = DefaultSeedRPCServerAddr();
  c.RPCTimeout = 10000;
  c.RPCConcurrency = 1;
  c.MsgChanLen = 1024;
  c.ConnectRetries = 3;
  c.MsgCacheExpiration = 300000;
  c.MsgCacheCleanupInterval = 60000;
  c.WsHandshakeTimeout = 5000;
  c.WsWriteTimeout = 10000;
  c.MinReconnectInterval = 1000;
  c.MaxReconnectInterval = 64000;
  // Has to stay false for callers to have a choice, because a merge cannot turn a true default
  // off.
  c.AllowUnencrypted = false;
  c.MessageConfig = DefaultMessageConfig();
  c.SessionConfig = DefaultClientSessionConfig();
  c.ResolverDepth = 16;
  c.ResolverTimeout = 10000;
  return c;
}

WalletConfig DefaultWalletConfig() {
  WalletConfig w;
  w.SeedRPCServerAddr = DefaultSeedRPCServerAddr();
  w.RPCTimeout = 10000;
  w.RPCConcurrency = 1;
  return w;
}

TransactionConfig DefaultTransactionConfig() {
  TransactionConfig t;
  t.Fee = "0";
  return t;
}

RPCConfig DefaultRPCConfig() { return RPCConfig(DefaultSeedRPCServerAddr(), 10000, 1); }

// A null record gives the plain defaults. Every path returns a value, so no error arises here.
Result<ClientConfig> MergeClientConfig(const ClientConfig* conf) {
  ClientConfig c = GetDefaultClientConfig();
  if (conf != nullptr) {
    Over(c.SeedRPCServerAddr, conf->SeedRPCServerAddr);
    Over(c.RPCTimeout, conf->RPCTimeout);
    Over(c.RPCConcurrency, conf->RPCConcurrency);
    Over(c.MsgChanLen, conf->MsgChanLen);
    Over(c.ConnectRetries, conf->ConnectRetries);
    Over(c.MsgCacheExpiration, conf->MsgCacheExpiration);
    Over(c.MsgCacheCleanupInterval, conf->MsgCacheCleanupInterval);
    Over(c.WsHandshakeTimeout, conf->WsHandshakeTimeout);
    Over(c.WsWriteTimeout, conf->WsWriteTimeout);
    Over(c.MinReconnectInterval, conf->MinReconnectInterval);
    Over(c.MaxReconnectInterval, conf->MaxReconnectInterval);
    Over(c.AllowUnencrypted, conf->AllowUnencrypted);
    OverMessage(c.MessageConfig, conf->MessageConfig);
    c.SessionConfig = MergeSessionConfigOver(c.SessionConfig, conf->SessionConfig);
    Over(c.HttpDialContext, conf->HttpDialContext);
    Over(c.WsDialContext, conf->WsDialContext);
    Over(c.Resolvers, conf->Resolvers);
    Over(c.ResolverDepth, conf->ResolverDepth);
    Over(c.ResolverTimeout, conf->ResolverTimeout);
  }
  // Holds the rule that a merged record has at least one seed URL; an empty list from the caller
  // was already passed over above.
  if (c.SeedRPCServerAddr.Len() == 0) c.SeedRPCServerAddr = DefaultSeedRPCServerAddr();
  return c;
}

Result<MessageConfig> MergeMessageConfig(const MessageConfig& base, const MessageConfig* conf) {
  MessageConfig m = base;
  if (conf != nullptr) OverMessage(m, *conf);
  return m;
}

Result<DialConfig> MergeDialConfig(const zeq::Config& baseSessionConfig, const DialConfig* conf) {
  DialConfig d;
  // Set before the caller's record is looked at, so the optional is filled on every return and can
  // be dereferenced in the nested merge below.
  d.SessionConfig = baseSessionConfig;
  if (conf != nullptr) {
    Over(d.DialTimeout, conf->DialTimeout);
    if (conf->SessionConfig) d.SessionConfig = MergeSessionConfigOver(*d.SessionConfig, *conf->SessionConfig);
  }
  return d;
}

Result<WalletConfig> MergeWalletConfig(const WalletConfig* conf) {
  WalletConfig w = DefaultWalletConfig();
  if (conf != nullptr) {
    Over(w.SeedRPCServerAddr, conf->SeedRPCServerAddr);
    Over(w.RPCTimeout, conf->RPCTimeout);
    Over(w.RPCConcurrency, conf->RPCConcurrency);
    Over(w.Password, conf->Password);
    Over(w.IV, conf->IV);
    Over(w.MasterKey, conf->MasterKey);
    OverScrypt(w.ScryptConfig, conf->ScryptConfig);
    Over(w.HttpDialContext, conf->HttpDialContext);
  }
  if (w.SeedRPCServerAddr.Len() == 0) w.SeedRPCServerAddr = DefaultSeedRPCServerAddr();
  return w;
}

// Nonce, FixNonce and Attributes have empty defaults, so the caller's values come through as
// given. Only an empty Fee changes, to "0".
Result<TransactionConfig> MergeTransactionConfig(const TransactionConfig* conf) {
  TransactionConfig t = DefaultTransactionConfig();
  if (conf != nullptr) {
    Over(t.Fee, conf->Fee);
    Over(t.Nonce, conf->Nonce);
    Over(t.FixNonce, conf->FixNonce);
    Over(t.Attributes, conf->Attributes);
  }
  return t;
}

}  // namespace karvel::client
