#pragma once
// Several overlay clients (sub-clients) of one account joined into one endpoint: fan-out sending
// with the first success, de-duplicated delivery with the sub-client prefixes removed, and sessions
// carried over encrypted SESSION payloads between sub-clients of equal index.
//
// Locks: lock_ (read-write) guards clients_, defaultClient_, isClosed_ and createDone_; sessionMu_
// guards only the session table and is taken inside lock_, never around it. The accept patterns
// are one immutable list swapped as a whole under patternMu_, so the admission test never waits
// for lock_.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "base/channel.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/task.h"
#include "chain/transaction/transaction.h"
#include "client/chain_queries.h"
#include "client/chain_writers.h"
#include "client/client.h"
#include "client/resolver.h"
#include "session/session.h"

namespace karvel::client {

// Accept patterns of callers: regular expressions matched anywhere in an address, or public-key
// patterns matched against the address's key. None given means every caller.
using AcceptPatterns = std::shared_ptr<const std::vector<std::unique_ptr<RE2>>>;
Result<AcceptPatterns> CompileAcceptPatterns(const std::optional<StringArray>& patterns);
// False for no patterns at all (nobody listens).
bool MatchesAcceptPatterns(const AcceptPatterns& patterns, const std::string& addr);

// "__i__" and "." and the base (for i below 0 the base itself).
std::string addIdentifier(const std::string& base, int index);
// Strips a "__<digits>__." prefix: {address without it, prefix} or {address, ""}.
std::pair<std::string, std::string> removeIdentifier(const std::string& address);
std::vector<std::string> addMultiClientPrefix(const std::vector<std::string>& dests, int index);

class Tricklet;
class TrickletClaimer;

class MultiClient : public ChainQueries,
                    public ChainWriters<MultiClient>,
                    public std::enable_shared_from_this<MultiClient> {
 public:
  ~MultiClient() override;

  std::shared_ptr<client::OnNodeConnect> OnNodeConnect;
  std::shared_ptr<client::OnMessage> OnMessage;

  // Sending. The holder returned gets the first reply (closed when none can come any more).
  awaitable<Result<std::shared_ptr<client::OnMessage>>> Send(StringArray dests, PayloadValue value,
                                                             const MessageConfig* config = nullptr);
  awaitable<Result<std::shared_ptr<client::OnMessage>>> SendBinary(StringArray dests, Bytes data,
                                                                   const MessageConfig* config = nullptr);
  awaitable<Result<std::shared_ptr<client::OnMessage>>> SendText(StringArray dests, std::string text,
                                                                 const MessageConfig* config = nullptr);
  awaitable<Result<std::shared_ptr<client::OnMessage>>> SendPayload(StringArray dests, payloads::Payload payload,
                                                                    const MessageConfig* config = nullptr);
  awaitable<Status> send(std::vector<std::string> dests, payloads::Payload payload, bool encrypted,
                         int32_t maxHoldingSeconds);
  awaitable<Status> sendWithClient(int index, std::vector<std::string> dests, payloads::Payload payload,
                                   bool encrypted, int32_t maxHoldingSeconds);
  // A send through one sub-client; the holder is that sub-client's reply entry.
  awaitable<Result<std::shared_ptr<client::OnMessage>>> SendWithClient(int index, StringArray dests,
                                                                       PayloadValue value,
                                                                       const MessageConfig* config = nullptr);
  awaitable<Result<std::shared_ptr<client::OnMessage>>> SendBinaryWithClient(int index, StringArray dests, Bytes data,
                                                                             const MessageConfig* config = nullptr);
  awaitable<Result<std::shared_ptr<client::OnMessage>>> SendTextWithClient(int index, StringArray dests,
                                                                           std::string text,
                                                                           const MessageConfig* config = nullptr);

  // Destination resolution with the multi-client's resolvers and ResolverDepth.
  awaitable<Result<std::string>> ResolveDest(std::string dest);
  awaitable<Result<std::string>> ResolveDestContext(Context ctx, std::string dest);
  awaitable<Result<std::vector<std::string>>> ResolveDests(std::vector<std::string> dests);
  awaitable<Result<std::vector<std::string>>> ResolveDestsContext(Context ctx, std::vector<std::string> dests);

  std::map<int, std::shared_ptr<Client>> GetClients() const;
  std::shared_ptr<Client> GetClient(int index) const;
  std::shared_ptr<Client> GetDefaultClient() const;
  const client::Account& GetAccount() const { return account_; }
  Executor GetExecutor() const { return ex_; }
  Bytes Seed() const;
  Bytes PubKey() const;
  // The base address: the base identifier, "." and the public key in hex.
  const std::string& Address() const { return addr_; }
  const ClientConfig& getConfig() const { return config_; }
  // The base address as a network address.
  client::ClientAddr Addr() const { return client::ClientAddr(addr_); }

  // Chain queries: each sub-client's node (no fixed order), then the seed list.
  std::vector<RPCConfig> QueryRPCConfigs() const override;
  std::string OwnWalletAddress() const override;
  Status SignTransaction(chain::transaction::Transaction& tx) const;
  // Payment channel (tricklet.cpp): a sender towards recipientAddress, signed by the default
  // sub-client's wallet (duration in blocks), and a claimer (an empty recipient: that wallet's
  // address).
  Result<std::shared_ptr<Tricklet>> NewTricklet(std::string recipientAddress, std::string fee, uint32_t duration);
  awaitable<Result<std::shared_ptr<TrickletClaimer>>> NewTrickletClaimer(
      std::string recipientAddress, int32_t claimIntervalMs, int32_t lingerMs, std::string minFlushAmount,
      std::shared_ptr<client::OnError> onError = nullptr);

  Status Close();
  bool IsClosed() const;
  void Reconnect();

  // Sessions.
  Status Listen(const std::optional<StringArray>& acceptAddrs);
  awaitable<Result<zeq::SessionPtr>> DialWithConfig(std::string remoteAddr, const DialConfig* config);
  awaitable<Result<zeq::SessionPtr>> DialSession(std::string remoteAddr);
  awaitable<Result<zeq::SessionPtr>> AcceptSession();
  // The stream forms.
  awaitable<Result<std::shared_ptr<Conn>>> DialConn(std::string remoteAddr, const DialConfig* config);
  awaitable<Result<std::shared_ptr<Conn>>> Dial(std::string remoteAddr);
  awaitable<Result<std::shared_ptr<Conn>>> Accept();

  Status handleSessionMsg(const std::string& localClientID, const std::string& src, const std::string& sessionID,
                          std::string_view data);
  bool shouldAcceptAddr(const std::string& addr) const;
  std::size_t SessionCount() const;

  struct Impl;

 private:
  friend awaitable<Result<std::shared_ptr<MultiClient>>> NewMultiClient(const client::Account&, std::string, int,
                                                                         bool, const ClientConfig*);
  MultiClient(Executor ex, const client::Account& account, std::string baseIdentifier, ClientConfig config);

  Result<zeq::SessionPtr> newSession(const std::map<int, std::shared_ptr<Client>>& clients,
                                     const std::string& remoteAddr, const std::string& sessionID,
                                     const zeq::Config* config);
  void sweepSessionsLocked();
  static awaitable<void> subClientTask(std::shared_ptr<MultiClient> self, int index,
                                       std::shared_ptr<Channel<bool>> created);
  static awaitable<void> relayLoop(std::shared_ptr<MultiClient> self, int index, std::shared_ptr<Client> c);
  // keep holds the multi-client through the delay, so the sessions' close packets still find it.
  static awaitable<void> closeClientsLater(std::shared_ptr<MultiClient> keep,
                                           std::map<int, std::shared_ptr<Client>> clients,
                                           std::chrono::milliseconds delay);
  // Whether any sub-client's send succeeded.
  static awaitable<bool> fanOut(std::shared_ptr<MultiClient> self, std::vector<std::string> dests,
                                payloads::Payload payload, bool encrypted, int32_t maxHolding,
                                std::shared_ptr<Channel<Status>> result);
  // Waits for the first reply on shared until it arrives, the reply entries expire, the
  // multi-client closes or the caller drops the result holder.
  static awaitable<void> waitReply(std::shared_ptr<MultiClient> self, std::string messageID,
                                   std::map<int, std::shared_ptr<Client>> clients,
                                   std::shared_ptr<client::OnMessage> shared,
                                   std::weak_ptr<client::OnMessage> result);
  void takeReplyEntries(const std::string& messageID, const std::map<int, std::shared_ptr<Client>>& clients,
                        const std::shared_ptr<client::OnMessage>& shared);
  // Drops a session from the table (and remembers its key when remember is set).
  void removeSession(const zeq::SessionPtr& s, bool remember);
  // Drops the session under key from the table once it has ended, so that an ended session's
  // memory does not wait for the next session's packet to sweep it. Call after adding it.
  void forgetWhenEnded(const std::string& key, const zeq::SessionPtr& s);
  static awaitable<void> forgetEnded(std::weak_ptr<MultiClient> weak, std::string key, const zeq::Session* s,
                                     Context ended, Context closed);

  Executor ex_;
  client::Account account_;
  std::string base_;
  ClientConfig config_;
  std::vector<std::shared_ptr<Resolver>> resolvers_;
  std::string addr_;
  Context closeCtx_;
  CancelFunc closeCancel_;
  TaskGroup tasks_;
  std::shared_ptr<Channel<zeq::SessionPtr>> acceptSession_;

  mutable std::shared_mutex lock_;
  std::map<int, std::shared_ptr<Client>> clients_;
  std::shared_ptr<Client> defaultClient_;
  int defaultIndex_ = 0;
  bool isClosed_ = false;
  bool createDone_ = false;

  mutable std::mutex patternMu_;
  AcceptPatterns acceptAddrs_;

  mutable std::mutex sessionMu_;
  std::map<std::string, zeq::SessionPtr> sessions_;
  // Keys of sessions swept from the table lately, so that late packets are dropped, not taken as
  // the first packet of a new session.
  std::map<std::string, std::chrono::steady_clock::time_point> swept_;
  std::chrono::steady_clock::time_point lastSweep_{};

  std::mutex msgCacheMu_;
  std::map<std::string, std::chrono::steady_clock::time_point> msgCache_;
  std::chrono::steady_clock::time_point lastPurge_{};
};

// Returns once one sub-client is created; wait for OnNodeConnect before use. config may be null.
awaitable<Result<std::shared_ptr<MultiClient>>> NewMultiClient(const client::Account& account,
                                                               std::string baseIdentifier, int numSubClients,
                                                               bool originalClient, const ClientConfig* config);

// A session as a stream connection.
class SessionConn : public Conn {
 public:
  explicit SessionConn(zeq::SessionPtr s) : s_(std::move(s)) {}
  awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) override;
  awaitable<Result<std::size_t>> Write(asio::const_buffer buf) override;
  Status Close() override { return s_->Close(); }
  Status Abort() override { return s_->Abort(); }
  awaitable<bool> EndedWithLoss() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  const zeq::SessionPtr& Session() const { return s_; }

 private:
  zeq::SessionPtr s_;
};

}  // namespace karvel::client
