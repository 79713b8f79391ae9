#pragma once
// One overlay endpoint on one node connection at a time: node discovery through the seed servers,
// the WebSocket control protocol (challenge, registration, block-hash updates, redirection), keep-
// alive and reconnection, and the end-to-end message path (sealing, routing signatures, batching,
// receipts, replies).
//
// Threading: the client owns a strand; its connection, read loop, ping task, authentication sender
// and reconnect task run there. The public operations may be called from any thread. Shared state
// (connection, node, closed flag, block hash) sits under one read-write lock that is never held
// across a suspension; the shared-key and reply caches have locks of their own.
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "client/account.h"
#include "client/chain_queries.h"
#include "client/chain_writers.h"
#include "client/config.h"
#include "client/containers.h"
#include "client/message.h"
#include "client/notify.h"
#include "client/records.h"
#include "client/resolver.h"
#include "client/wallet.h"
#include "client/ws_conn.h"

namespace karvel::client {

// Message ids (raw bytes taken as text) to the holders waiting for their replies. Entries expire;
// a holder whose entry expires or whose client closes is closed, so nobody waits for ever.
class ReplyCache {
 public:
  ReplyCache(std::chrono::milliseconds lifetime) : lifetime_(lifetime) {}
  // Adds unless an entry lives under id; returns whether it added.
  bool Add(const std::string& id, std::shared_ptr<OnMessage> holder);
  // Lets the living entry under id take a reply from these addresses: the destinations of the
  // message that is being sent under id.
  void AllowSources(const std::string& id, const std::vector<std::string>& sources);
  // Removes and returns the living entry under id.
  std::shared_ptr<OnMessage> Take(const std::string& id);
  // The same for a reply from src: only a destination of the message it answers is heard; the
  // entry stays for the real answer otherwise.
  std::shared_ptr<OnMessage> TakeReply(const std::string& id, const std::string& src);
  // Drops expired entries, closing their holders.
  void Purge();
  // Drops every entry, closing the holders.
  void Clear();
  std::size_t Size() const;

 private:
  struct Entry {
    std::shared_ptr<OnMessage> holder;
    std::chrono::steady_clock::time_point expiry;
    std::vector<std::string> sources;
  };
  std::chrono::milliseconds lifetime_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// Peers' public keys to the shared keys of the message boxes, the least recently used dropped
// beyond the capacity, so that messages from ever new keys cannot grow it without end.
class SharedKeyCache {
 public:
  explicit SharedKeyCache(std::size_t capacity) : capacity_(capacity) {}
  std::optional<SharedKey> Get(const Bytes& peer);
  void Put(const Bytes& peer, const SharedKey& key);
  std::size_t Size() const;

 private:
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::list<std::pair<Bytes, SharedKey>> order_;  // most recently used first
  std::map<Bytes, std::list<std::pair<Bytes, SharedKey>>::iterator> index_;
};

inline constexpr std::size_t kSharedKeyCacheCapacity = 4096;

struct stSaltAndSignature {
  std::string ClientSalt;  // 32 bytes
  std::string Signature;   // 64 bytes
};

class Tricklet;
class TrickletClaimer;

class Client : public ChainQueries, public ChainWriters<Client>, public std::enable_shared_from_this<Client> {
 public:
  using Clock = std::chrono::steady_clock;

  // Returns once a WebSocket connection is open; the node's confirmation arrives through
  // OnConnect. config may be null (defaults).
  static awaitable<Result<std::shared_ptr<Client>>> NewClient(Executor ex, const Account& account,
                                                              std::string identifier,
                                                              const ClientConfig* config);
  ~Client();

  // Notification holders (Part of the public surface, as fields).
  std::shared_ptr<client::OnNodeConnect> OnConnect;
  std::shared_ptr<client::OnMessage> OnMessage;

  // Closes once; later calls do nothing. Always succeeds.
  Status Close();
  bool IsClosed() const;
  std::optional<Node> GetNode() const;
  std::shared_ptr<WsConn> GetConn() const;
  // Offers a node (or none) to the reconnect task without waiting.
  void Reconnect(std::optional<Node> node);
  // Sets the current connection's write deadline; "nil websocket connection" without one.
  Status SetWriteDeadline(Clock::time_point t);

  const client::Account& Account() const { return account_; }
  const std::string& Address() const { return address_; }
  Bytes PubKey() const;
  Bytes Seed() const;
  const ClientConfig& getConfig() const { return config_; }
  // The settings of chain queries sent to the node's own RPC server (empty seed list: none).
  RPCConfig NodeRPCConfig() const;
  // Chain queries: the node's RPC address first (when its state allowed it), then the seed list.
  std::vector<RPCConfig> QueryRPCConfigs() const override;
  std::string OwnWalletAddress() const override;
  const std::shared_ptr<Wallet>& wallet() const { return wallet_; }
  Status SignTransaction(chain::transaction::Transaction& tx) const;
  std::string SigChainBlockHash() const;
  // Payment channel (tricklet.cpp): a sender towards recipientAddress, signed by the client's
  // wallet (duration in blocks), and a claimer (an empty recipient: the client's wallet address).
  Result<std::shared_ptr<Tricklet>> NewTricklet(std::string recipientAddress, std::string fee, uint32_t duration);
  awaitable<Result<std::shared_ptr<TrickletClaimer>>> NewTrickletClaimer(
      std::string recipientAddress, int32_t claimIntervalMs, int32_t lingerMs, std::string minFlushAmount,
      std::shared_ptr<client::OnError> onError = nullptr);

  // The waiting-for-reply cache.
  ReplyCache& responseChannels() { return *responseChannels_; }

  // --- end-to-end messages ---
  awaitable<Status> sendTimeout(std::vector<std::string> dests, payloads::Payload payload, bool encrypted,
                                int32_t maxHoldingSeconds, std::chrono::milliseconds writeTimeout);
  awaitable<Status> send(std::vector<std::string> dests, payloads::Payload payload, bool encrypted,
                         int32_t maxHoldingSeconds);
  // Sends a value and returns the holder its reply will be delivered to (capacity 1). Unless
  // NoReply, the holder is also closed when the reply cache entry expires or the client closes.
  awaitable<Result<std::shared_ptr<client::OnMessage>>> Send(StringArray dests, PayloadValue value,
                                                             const MessageConfig* config = nullptr);
  awaitable<Result<std::shared_ptr<client::OnMessage>>> SendBinary(StringArray dests, Bytes data,
                                                                   const MessageConfig* config = nullptr);
  awaitable<Result<std::shared_ptr<client::OnMessage>>> SendText(StringArray dests, std::string text,
                                                                 const MessageConfig* config = nullptr);
  awaitable<Result<std::shared_ptr<client::OnMessage>>> SendPayload(StringArray dests, payloads::Payload payload,
                                                                    const MessageConfig* config = nullptr);

  // Sends a value, expecting no reply, to every subscriber of topic (read in pages of Limit from
  // Offset; with TxPool also those of the first page still in the transaction pool).
  awaitable<Status> Publish(std::string topic, PayloadValue value, const MessageConfig* config = nullptr);
  awaitable<Status> PublishBinary(std::string topic, Bytes data, const MessageConfig* config = nullptr);
  awaitable<Status> PublishText(std::string topic, std::string text, const MessageConfig* config = nullptr);

  // The cached key, or one computed now. remember stores a computed key: senders remember the
  // keys of their destinations, the receive path only a key whose message opened.
  Result<SharedKey> getOrComputeSharedKey(const Bytes& peerPubkey, bool remember = true);
  std::size_t SharedKeyCount() const { return sharedKeys_.Size(); }
  Result<std::vector<std::string>> encryptPayload(const payloads::Payload& payload,
                                                  const std::vector<std::string>& dests);
  Result<std::string> decryptPayload(const payloads::Message& envelope, const std::string& src);

  // Writes one binary frame; on failure signals a reconnect. Runs from any executor.
  awaitable<Status> writeMessage(std::string data, std::chrono::milliseconds writeTimeout);

  // Node registry lookup used by destination names; replaceable in tests. Returns the registrant
  // hex key for a name ("" when none) or an error.
  using RegistrantLookup = std::function<awaitable<Result<std::string>>(Context, std::string name)>;
  void SetRegistrantLookupForTest(RegistrantLookup fn) { registrantLookup_ = std::move(fn); }

  struct ConnState;

 private:
  Client(Executor ex, const client::Account& account, std::string identifier, ClientConfig config);

  awaitable<Status> connect(int retries, std::optional<Node> node);
  awaitable<Status> connectToNode(Node node);
  awaitable<Status> handleMessage(bool text, std::string data, std::shared_ptr<ConnState> st);
  awaitable<Status> handleTextMessage(std::string data, std::shared_ptr<ConnState> st);
  awaitable<Status> handleBinaryMessage(std::string data);
  void signalReconnect(std::optional<Node> node);

  static awaitable<void> handleReconnect(std::shared_ptr<Client> self);
  static awaitable<void> readLoop(std::shared_ptr<Client> self, std::shared_ptr<WsConn> conn,
                                  std::shared_ptr<ConnState> st);
  static awaitable<void> pingLoop(std::shared_ptr<Client> self, std::shared_ptr<WsConn> conn,
                                  std::shared_ptr<ConnState> st);
  static awaitable<void> authSender(std::shared_ptr<Client> self, std::shared_ptr<WsConn> conn,
                                    std::shared_ptr<ConnState> st);
  static awaitable<void> purgeLoop(std::shared_ptr<Client> self);
  // Signs a receipt for a received message and queues it on the connection (on the strand).
  void sendReceipt(const std::string& prevHash);
  static awaitable<void> redirectTask(std::shared_ptr<Client> self, Node node);
  // A write on conn failed: signals a reconnect and logs it once per connection; the error
  // handed back is marked as logged.
  Error writeFailed(const std::shared_ptr<WsConn>& conn, const Error& e);

  awaitable<Result<std::vector<std::string>>> processDests(std::vector<std::string> dests, Context ctx);
  awaitable<Result<std::string>> processDest(std::string dest, Context ctx);
  Result<std::string> newOutboundMessage(const std::vector<std::string>& dests, std::vector<std::string> envelopes,
                                         uint32_t maxHoldingSeconds);
  Result<std::string> newClientMessage(std::string outbound, bool compress);
  awaitable<Result<std::string>> lookupRegistrant(Context ctx, std::string name);
  Status handleChallenge(const std::string& challengeHex, ConnState& st);

  Executor ex_;
  Strand strand_;
  ClientConfig config_;
  client::Account account_;
  Bytes publicKey_;
  std::array<uint8_t, 32> curveSecretKey_{};
  std::string address_;
  std::string addressID_;  // raw 32 bytes

  std::unique_ptr<ReplyCache> responseChannels_;
  // The reconnect task's inbox; a signal is only kept while the task waits for one.
  std::shared_ptr<Channel<std::optional<Node>>> reconnectChan_;
  bool reconnectWaiting_ = false;  // on the strand

  Context closeCtx_ = Context::Background();
  CancelFunc closeCancel_;
  RegistrantLookup registrantLookup_;
  std::vector<std::shared_ptr<Resolver>> resolvers_;

  mutable std::shared_mutex lock_;
  bool isClosed_ = false;
  std::shared_ptr<WsConn> conn_;
  std::optional<Node> node_;
  std::string sigChainBlockHash_;
  std::shared_ptr<Wallet> wallet_;  // its seed list: the node's RPC address once PERSIST_FINISHED
  SharedKeyCache sharedKeys_{kSharedKeyCacheCapacity};

  // The parts of a routing record that depend only on the node and the block hash.
  struct SigningInputs {
    std::string nodePubkeyHex, blockHashHex;
    std::string nodePubkey;    // raw
    std::string elemUnsigned;  // of an element holding only nodePubkey
    std::string blockHash;  // raw
  };
  std::mutex signingMu_;
  std::shared_ptr<const SigningInputs> signing_;
  // The last destination's parsed parts: a session writes to one destination message after message.
  struct ParsedDest {
    std::string dest;
    std::string id;      // raw client id
    std::string pubkey;  // raw
  };
  std::shared_ptr<const ParsedDest> lastDest_;  // under signingMu_
  Result<std::shared_ptr<const ParsedDest>> parseDest(const std::string& dest);
};

}  // namespace karvel::client
