#pragma once
// The off-chain payment channel. The sender (Tricklet) signs, for every payment, a new
// micro-payment transaction carrying the running total of its channel, so the newest supersedes
// the earlier ones; it opens a new channel (fresh random id, new expiry) whenever the current one
// comes within five blocks of its expiry. The receiver (TrickletClaimer) checks each incoming
// transaction as the chain would, holds only the newest and submits it before it expires.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/asio.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "chain/common/fixed64.h"
#include "chain/common/uint160.h"
#include "chain/transaction/transaction.h"
#include "client/account.h"
#include "client/chain_queries.h"
#include "client/notify.h"

namespace karvel::client {

class Wallet;

class Tricklet {
 public:
  // Use NewTricklet.
  Tricklet(std::shared_ptr<rpcClient> rpc, std::shared_ptr<Wallet> senderWallet, std::string recipientAddress,
           chain::common::Uint160 recipientProgramHash, chain::common::Fixed64 fee, uint32_t duration);

  // Adds delta (an amount text) to the channel and returns the signed payment transaction for the
  // new total; an empty fee text takes the default fee. Increments are serialised. A failure leaves
  // the channel's total as it was, so a retry does not pay twice for the same bytes.
  awaitable<Result<chain::transaction::Transaction>> IncrementAmount(std::string delta, std::string fee);
  const std::string& Recipient() const { return recipientAddress_; }

 private:
  std::shared_ptr<rpcClient> rpcClient_;
  std::shared_ptr<Wallet> senderWallet_;
  std::string recipientAddress_;
  chain::common::Uint160 recipientProgramHash_;
  chain::common::Fixed64 fee_;
  uint32_t duration_;

  std::mutex lock_;  // guards the channel below; never held across a wait
  chain::common::Fixed64 amount_;
  uint32_t expiration_ = 0;  // 0: no channel open yet
  uint64_t id_ = 0;
};

// rpc answers the block height; senderWallet signs; duration is the channel lifetime in blocks.
Result<std::shared_ptr<Tricklet>> NewTricklet(std::shared_ptr<rpcClient> rpc, std::shared_ptr<Wallet> senderWallet,
                                              std::string recipientAddress, std::string fee, uint32_t duration);

// How long the claim task waits; only tests shorten these.
struct TrickletClaimerTiming {
  std::chrono::milliseconds poll{60000};   // between two looks at the held transaction
  std::chrono::milliseconds block{20000};  // one block, for waiting on an expiry
};

// The claim task keeps its claimer alive until Close: every claimer must be closed.
class TrickletClaimer : public std::enable_shared_from_this<TrickletClaimer> {
 public:
  // Use NewTrickletClaimer.
  TrickletClaimer(std::shared_ptr<rpcClient> rpc, std::string recipientAddress,
                  chain::common::Uint160 recipientProgramHash, std::chrono::milliseconds claimInterval,
                  std::chrono::milliseconds linger, chain::common::Fixed64 minFlushAmount,
                  std::shared_ptr<client::OnError> onError, TrickletClaimerTiming timing);

  // Checks a payment and holds it when it is the newest; the total claimed so far (earlier
  // channels and this one). Failures that concern the transaction close the claimer; a failed
  // height or balance query leaves it open.
  awaitable<Result<client::Amount>> Claim(chain::transaction::Transaction tx);
  // Submits the held transaction when at least the minimum flush amount of it is unsubmitted.
  awaitable<Status> Flush();
  // Earlier channels' totals plus the current channel's.
  client::Amount Amount() const;
  // Marks the claimer closed and wakes the claim task, which makes a last (lingering) flush and
  // then closes the error notification. Always succeeds.
  Status Close();
  bool IsClosed() const;
  const std::string& Recipient() const { return recipientAddress_; }
  // The claim task's error notifications; closed when the task ends.
  const std::shared_ptr<client::OnError>& OnError() const { return onError_; }
  // Completes once the claim task has ended (after Close and its lingering flush).
  awaitable<void> Wait();

  void start(Executor ex);

 private:
  struct Held {
    std::optional<chain::transaction::Transaction> tx;
    uint32_t expiration = 0;
    chain::common::Fixed64 amount;
    chain::common::Fixed64 prevFlushAmount;
    std::chrono::steady_clock::time_point lastClaimTime;
  };

  // The operation lock: held across the waits of Claim and Flush. False when the wait for it was
  // cancelled (the lock is not held then).
  awaitable<bool> lockOps();
  void unlockOps();
  // Flush with the operation lock held; force submits whatever is unsubmitted, however little.
  awaitable<Status> flushLocked(bool force);
  // Marks closed once and wakes the claim task; returns err.
  Error closeWith(Error err);
  Held snapshot() const;
  static awaitable<void> claimLoop(std::shared_ptr<TrickletClaimer> self);
  awaitable<void> lingeringFlush();

  std::shared_ptr<rpcClient> rpcClient_;
  std::string recipientAddress_;
  chain::common::Uint160 recipientProgramHash_;
  std::chrono::milliseconds claimInterval_;
  std::chrono::milliseconds linger_;
  chain::common::Fixed64 minFlushAmount_;
  std::shared_ptr<client::OnError> onError_;
  TrickletClaimerTiming timing_;

  Channel<bool> opLock_;  // one token while an operation runs
  Context closeCtx_;
  CancelFunc closeCancel_;
  TaskGroup tasks_;

  mutable std::mutex mu_;  // guards the fields below; never held across a wait
  bool closed_ = false;
  std::optional<uint64_t> id_;
  chain::common::Fixed64 amount_;
  uint32_t expiration_ = 0;
  std::optional<chain::transaction::Transaction> tx_;
  std::chrono::steady_clock::time_point lastClaimTime_;
  chain::common::Fixed64 prevClaimedAmount_;
  chain::common::Fixed64 prevFlushAmount_;
};

// Starts the claim task on the caller's executor. A null onError gets a holder of capacity 1.
// claimIntervalMs: how long a held transaction may wait for submission; lingerMs: how long the
// last flush is retried after closing.
awaitable<Result<std::shared_ptr<TrickletClaimer>>> NewTrickletClaimer(
    std::shared_ptr<rpcClient> rpc, std::string recipientAddress, int32_t claimIntervalMs, int32_t lingerMs,
    std::string minFlushAmount, std::shared_ptr<client::OnError> onError, TrickletClaimerTiming timing = {});

}  // namespace karvel::client
