/*
 * Decides whether a transaction is acceptable and, if it is not, returns a Status that carries the
 * reason. VerifyTransaction runs the general checks and the signature check, then
 * CheckTransactionPayload unpacks the payload into a typed message and hands it to the rule
 * function for that type. The rule functions share the length, amount, null-sender and pattern
 * helpers and stop at the first broken rule, so the order of their tests decides which message a
 * caller sees. The one value kept between calls is the null sender's hash, computed once.
 */
#include "chain/transaction/verify.h"

#include <algorithm>
#include <array>

#include "chain/common/fixed64.h"
#include "chain/crypto/ed25519.h"
#include "chain/crypto/extra25519.h"

namespace karvel::chain::transaction {
namespace {

// The chain's height-dependent rules for the payload types this program never validates in
// practice (only micro-payments reach VerifyTransaction). One table is in force at every height.
constexpr int64_t kMinNameRegistrationFee = 1000000000;
// The four subscription limits are inclusive: bucket 1000 passes, bucket 1001 fails.
constexpr uint32_t kMaxSubscriptionBucket = 1000;
constexpr uint32_t kMaxSubscriptionDuration = 400000;
constexpr size_t kMaxSubscriptionIdentifierLen = 64;
constexpr size_t kMaxSubscriptionMetaLen = 1024;
// With a minimum of 0, the fee test in CheckGenerateID refuses negative fees and nothing else.
constexpr int64_t kMinGenIDRegistrationFee = 0;
constexpr int32_t kMaxGenerateIDVersion = 1;
constexpr uint32_t kMaxAssetPrecision = 9;  // precision must stay below it

// Fixed patterns of the form ^[first][rest]{min,max}$, matched by hand: each is one leading
// character class and one repeated class.
struct Pattern {
  // Quoted in error messages; Matches does not read it, so a changed rule needs this text and the
  // functions or bounds altered together.
  std::string_view text;
  bool (*first)(char);
  bool (*rest)(char);
  // Both bounds count the characters after the first one, so 2 and 254 admit strings of 3 to 255
  // characters.
  size_t min_rest, max_rest;

  bool Matches(std::string_view s) const {
    // The empty test must come first, since s[0] needs at least one character. The rest is then
    // judged by length and by class: "ab" fails kNamePattern because its tail of 1 is below
    // min_rest 2.
    if (s.empty() || !first(s[0])) return false;
    auto tail = s.substr(1);
    return tail.size() >= min_rest && tail.size() <= max_rest &&
           std::all_of(tail.begin(), tail.end(), rest);
  }
};

// Plain ASCII ranges instead of std::isalpha keep the result independent of the locale and refuse
// bytes outside ASCII.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool NameRest(char c) {
  return IsLetter(c) || IsDigit(c) || c == '@' || c == '.' || c == '_' || c == '-';
}
bool TopicRest(char c) {
  return IsLetter(c) || IsDigit(c) || c == '_' || c == '.' || c == '+' || c == '~' || c == '%' ||
         c == '-';
}
bool AssetNameRest(char c) { return IsLetter(c) || IsDigit(c) || c == ' '; }
bool SymbolRest(char c) { return IsLower(c) || IsDigit(c); }

constexpr Pattern kNamePattern{"^[A-Za-z][A-Za-z0-9@._-]{2,254}$", IsLetter, NameRest, 2, 254};
constexpr Pattern kTopicPattern{"^[A-Za-z][A-Za-z0-9_.+~%-]{2,254}$", IsLetter, TopicRest, 2, 254};
constexpr Pattern kAssetNamePattern{"(^[A-Za-z][A-Za-z0-9 ]{2,11}$)", IsLetter, AssetNameRest, 2, 11};
constexpr Pattern kSymbolPattern{"(^[a-z][a-z0-9]{2,8}$)", IsLower, SymbolRest, 2, 8};

// Called before the sender is compared with the null address, so a hash of the wrong length is
// reported as a length error and not as a wrong sender.
Status CheckProgramHashLen(const std::string& sender, const std::string& recipient) {
  if (sender.size() != common::Uint160Size || recipient.size() != common::Uint160Size) {
    return Fail("length of programhash error");
  }
  return {};
}

bool IsNullSender(const std::string& sender) {
  // The lambda runs once, on the first call, and C++ makes that initialisation thread-safe; later
  // calls just compare strings.
  static const std::string null_sender = [] {
    auto h = common::ToScriptHash(common::NullAddress);
    return h ? common::ToString(h->Span()) : std::string();
  }();
  // A failed address conversion leaves null_sender empty. The first test then makes every sender
  // count as not null, instead of letting an empty sender match.
  return !null_sender.empty() && sender == null_sender;
}

Status CheckTricklet(const pb::Tricklet& p) {
  if (auto st = CheckProgramHashLen(p.sender(), p.recipient()); !st) return st;
  if (IsNullSender(p.sender())) return Fail("illegal transaction sender");
  if (auto st = CheckAmount(p.amount()); !st) return st;
  // Equal values pass: with a transaction expiration of 100, a tricklet expiration of 100 is
  // accepted and 99 is refused.
  if (p.tricklet_expiration() < p.txn_expiration()) {
    return Fail("txn expiration should be no later than tricklet expiration");
  }
  return {};
}

Status CheckCoinbase(const pb::Coinbase& p) {
  if (auto st = CheckProgramHashLen(p.sender(), p.recipient()); !st) return st;
  // The reverse of the rule for Tricklet and TransferAsset: a coinbase has to come from the null
  // address, which those two must not use.
  if (!IsNullSender(p.sender())) return Fail("invalid sender");
  return CheckAmount(p.amount());
}

Status CheckTransferAsset(const pb::TransferAsset& p) {
  if (auto st = CheckProgramHashLen(p.sender(), p.recipient()); !st) return st;
  if (IsNullSender(p.sender())) return Fail("illegal transaction sender");
  return CheckAmount(p.amount());
}

Status CheckRegisterName(const pb::RegisterName& p) {
  // CheckAmount goes first, so a negative fee gets the general amount message and not the one
  // about the minimum.
  if (auto st = CheckAmount(p.registration_fee()); !st) return st;
  if (p.registration_fee() < kMinNameRegistrationFee) {
    // The fee is printed as a decimal and the minimum in raw units: 150000000 gives "1.50000000"
    // against "1000000000". The tests compare this text exactly.
    return Fail(Errorf("registration fee {} is lower than MinNameRegistrationFee {}",
                       common::Fixed64(p.registration_fee()).String(), kMinNameRegistrationFee));
  }
  if (!kNamePattern.Matches(p.name())) {
    return Fail(Errorf("name {} should match regex {}", p.name(), kNamePattern.text));
  }
  return {};
}

// Shared by TransferName and DeleteName; it looks at the length alone, not at whether the bytes
// form a valid key.
Status CheckRegistrant(const std::string& registrant) {
  if (registrant.size() != crypto::PublicKeySize) return Fail("registrant invalid");
  return {};
}

Status CheckSubscribe(const pb::Subscribe& p, uint32_t height) {
  // An unset protobuf number reads as 0, so a subscription that never sets its duration is refused
  // here too.
  if (p.duration() == 0) return Fail("subscribe duration should be greater than 0");
  if (p.bucket() > kMaxSubscriptionBucket) {
    return Fail(Errorf("subscribe bucket {} is greater than {}", p.bucket(), kMaxSubscriptionBucket));
  }
  if (p.duration() > kMaxSubscriptionDuration) {
    return Fail(Errorf("subscribe duration {} is greater than {}", p.duration(),
                       kMaxSubscriptionDuration));
  }
  if (auto st = verifyPubSubTopic(p.topic(), height); !st) return st;
  if (p.identifier().size() > kMaxSubscriptionIdentifierLen) {
    return Fail(Errorf("subscribe identifier len {} is greater than {}", p.identifier().size(),
                       kMaxSubscriptionIdentifierLen));
  }
  if (p.meta().size() > kMaxSubscriptionMetaLen) {
    return Fail(Errorf("subscribe meta len {} is greater than {}", p.meta().size(),
                       kMaxSubscriptionMetaLen));
  }
  return {};
}

Status CheckGenerateID(const pb::GenerateID& p, uint32_t height) {
  // This has to precede the copy below, which writes as many bytes as the message holds into a
  // 32-byte array.
  if (p.public_key().size() != crypto::PublicKeySize) {
    return Fail(Errorf("invalid public key size {}, expecting {}", p.public_key().size(),
                       crypto::PublicKeySize));
  }
  std::array<uint8_t, 32> key{}, curve{};
  std::copy(p.public_key().begin(), p.public_key().end(), key.begin());
  // The conversion serves as a validity test: it fails for bytes that do not decode to a usable
  // key, and the converted key in curve is not used afterwards.
  if (!crypto::PublicKeyToCurve25519(curve, key)) {
    return Fail("decode pubkey error: invalid public key");
  }
  if (p.registration_fee() < kMinGenIDRegistrationFee) {
    return Fail("registration fee is lower than MinGenIDRegistrationFee");
  }
  // Versions 0 and 1 pass. The height appears in the message but does not influence the decision.
  if (p.version() < 0 || p.version() > kMaxGenerateIDVersion) {
    return Fail(Errorf("id version {} is not supported at height {}", p.version(), height));
  }
  // The sender is optional here, unlike in the transfer payloads; once given, it must have the
  // full hash length.
  if (!p.sender().empty() && p.sender().size() != common::Uint160Size) {
    return Fail(Errorf("program hash wrong size {}, expecting {}", p.sender().size(),
                       common::Uint160Size));
  }
  return {};
}

Status CheckIssueAsset(const pb::IssueAsset& p) {
  if (p.sender().size() != common::Uint160Size) return Fail("length of programhash error");
  if (!kAssetNamePattern.Matches(p.name())) {
    return Fail(Errorf(
        "name {} should start with a letter, contain A-Za-z0-9 and have length 3-12", p.name()));
  }
  // A leading lower-case letter plus 2 to 8 more characters gives the 3 to 9 stated in the
  // message; "TK" fails at its first letter.
  if (!kSymbolPattern.Matches(p.symbol())) {
    return Fail(Errorf(
        "symbol {} should start with a letter, contain a-z0-9 and have length 3-9", p.symbol()));
  }
  if (p.total_supply() <= 0) {
    return Fail(Errorf("TotalSupply {} should be a positive number", p.total_supply()));
  }
  // Precisions 0 to 8 pass, since the limit itself is excluded.
  if (p.precision() >= kMaxAssetPrecision) {
    return Fail(Errorf("Precision {} should less than {}", p.precision(), kMaxAssetPrecision));
  }
  return {};
}

// Puts the prefix before the message and passes e to Wrapf as the wrapped error as well.
Error Tagged(const Error& e) { return Wrapf(e, "[VerifyTransaction] {}", e); }

}  // namespace

Status CheckTransactionSize(Transaction& txn) {
  uint32_t size = txn.GetSize();
  // Size 0 is what an empty transaction yields. The upper limit is inclusive: 1048576 bytes pass,
  // 1048577 do not.
  if (size == 0 || size > kMaxTransactionSize) {
    return Fail(Errorf("invalid transaction size: {} bytes", size));
  }
  return {};
}

// Used for the transaction fee as well as for payload amounts. Both ends are allowed, so 0 and
// kMaxSupply pass.
Status CheckAmount(int64_t amount) {
  if (amount < 0) return Fail(Errorf("amount {} is less than 0", amount));
  if (amount > kMaxSupply) return Fail(Errorf("amount {} is greater than max supply", amount));
  return {};
}

Status CheckTransactionAttribute(const Transaction& txn) {
  size_t len = txn.Msg().unsigned_tx().attributes().size();
  if (len > kMaxAttributesLen) {
    return Fail(Errorf("attributes len {} is greater than {}", len, kMaxAttributesLen));
  }
  return {};
}

// Common to Subscribe and Unsubscribe. The height is accepted but has no effect, as one pattern
// applies throughout.
Status verifyPubSubTopic(std::string_view topic, uint32_t /*height*/) {
  if (!kTopicPattern.Matches(topic)) {
    return Fail(Errorf("topic {} should match {}", topic, kTopicPattern.text));
  }
  return {};
}

Status CheckTransactionPayload(Transaction& txn, uint32_t height) {
  auto payload = signature::Unpack(txn.Msg().unsigned_tx().payload());
  if (!payload) return Fail(payload.error());
  // The branch is picked at compile time for each type the variant can hold. The final else takes
  // whatever is not named above it, so a new payload type needs its own branch before that else;
  // otherwise it is passed to CheckIssueAsset, which does not compile for an unrelated message.
  return std::visit(
      [height](const auto& p) -> Status {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, pb::Tricklet>) return CheckTricklet(p);
        else if constexpr (std::is_same_v<T, pb::Coinbase>) return CheckCoinbase(p);
        else if constexpr (std::is_same_v<T, pb::TransferAsset>) return CheckTransferAsset(p);
        else if constexpr (std::is_same_v<T, pb::SigChainTxn>) return {};
        else if constexpr (std::is_same_v<T, pb::RegisterName>) return CheckRegisterName(p);
        else if constexpr (std::is_same_v<T, pb::TransferName> || std::is_same_v<T, pb::DeleteName>)
          return CheckRegistrant(p.registrant());
        else if constexpr (std::is_same_v<T, pb::Subscribe>) return CheckSubscribe(p, height);
        else if constexpr (std::is_same_v<T, pb::Unsubscribe>) return verifyPubSubTopic(p.topic(), height);
        else if constexpr (std::is_same_v<T, pb::GenerateID>) return CheckGenerateID(p, height);
        else return CheckIssueAsset(p);
      },
      *payload);
}

Status VerifyTransaction(Transaction& txn, uint32_t height) {
  // Size, fee and attributes need no cryptography, so a transaction that breaks those limits is
  // refused before any signature work.
  if (auto st = CheckTransactionSize(txn); !st) return Fail(Tagged(st.error()));
  if (auto st = CheckAmount(txn.Msg().unsigned_tx().fee()); !st) {
    return Fail(Wrapf(st.error(), "[VerifyTransaction] fee {}", st.error()));
  }
  if (auto st = CheckTransactionAttribute(txn); !st) return Fail(Tagged(st.error()));
  // Standing before the payload rules, this makes a payload altered after signing fail as a bad
  // signature, whatever its new content.
  if (auto st = txn.VerifySignature(); !st) return Fail(Tagged(st.error()));
  if (auto st = CheckTransactionPayload(txn, height); !st) return Fail(Tagged(st.error()));
  return {};
}

}  // namespace karvel::chain::transaction
