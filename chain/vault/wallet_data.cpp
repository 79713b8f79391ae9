/*
 * Turns an account into a password-protected record and back, and reads and writes that record as
 * JSON. Encryption derives a key from the password, encrypts the master key with it, then encrypts
 * the seed with the master key; decryption walks the same chain backwards. The record's Version
 * picks the key derivation when decrypting. The ciphertext carries no password check:
 * VerifyPassword finds a wrong password by comparing the recovered account's address with the
 * stored one.
 */
#include "chain/vault/wallet_data.h"

#include <limits>

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "chain/crypto/aes.h"
#include "chain/crypto/hash.h"

namespace karvel::chain::vault {
namespace {

using common::ByteSpan;
using common::Bytes;

// Wipes a key buffer when it goes out of scope.
template <typename T>
struct Wipe {
  // Holds a reference, not a copy, so the guard must be declared after its buffer in the same
  // scope; it is then destroyed first, while the buffer still exists.
  T& buf;
  ~Wipe() { sodium_memzero(buf.data(), buf.size()); }
};

Result<std::array<uint8_t, 32>> Scrypt(ByteSpan password, ByteSpan salt, int n, int r, int p) {
  // The check comes before the casts below, where a negative value would turn into a huge unsigned
  // cost.
  if (n <= 1 || r <= 0 || p <= 0) return Fail(Errorf("scrypt: invalid parameters N={} r={} p={}", n, r, p));
  crypto::EnsureSodium();
  std::array<uint8_t, 32> key;
  // Other unusable costs are refused by the library with a nonzero result, for instance N=1000,
  // which is not a power of two.
  if (crypto_pwhash_scryptsalsa208sha256_ll(crypto::NonNull(password), password.size(), crypto::NonNull(salt),
                                            salt.size(), static_cast<uint64_t>(n), static_cast<uint32_t>(r),
                                            static_cast<uint32_t>(p), key.data(), key.size()) != 0) {
    return Fail(Errorf("scrypt: key derivation failed for N={} r={} p={}", n, r, p));
  }
  return key;
}

// New records are written as version 2; version 1 can still be opened. A record whose Version was
// missing from the JSON holds 0 and is refused here.
Result<std::array<uint8_t, 32>> PasswordKey(const WalletData& w, ByteSpan password) {
  switch (w.Version) {
    case 1: return PasswordToAesKeyHash(password);
    case 2: return PasswordToAesKeyScrypt(password, w.Scrypt);
    default: return Fail(Errorf("unsupported wallet version {}", w.Version));
  }
}

}  // namespace

std::array<uint8_t, 32> PasswordToAesKeyHash(ByteSpan password) {
  auto first = crypto::Sha256(password);
  auto key = crypto::Sha256(first);
  // The first digest is one hash away from the key, so it is wiped as well.
  sodium_memzero(first.data(), first.size());
  return key;
}

Result<std::array<uint8_t, 32>> PasswordToAesKeyScrypt(ByteSpan password, const ScryptData& scrypt) {
  auto salt = common::HexDecode(scrypt.Salt);
  if (!salt) return Fail(salt.error());
  return Scrypt(password, *salt, scrypt.N, scrypt.R, scrypt.P);
}

Result<WalletData> NewWalletData(const Account& account, ByteSpan password, ByteSpan master_key, ByteSpan iv,
                                 ByteSpan scrypt_salt, int n, int r, int p) {
  // A given master key is copied, so the wipe on return clears this function's buffer and not the
  // caller's.
  Bytes master = master_key.empty() ? crypto::RandomBytes(32) : Bytes(master_key.begin(), master_key.end());
  Wipe<Bytes> wipe_master{master};
  Bytes iv_bytes = iv.empty() ? crypto::RandomBytes(crypto::AesBlockSize) : Bytes(iv.begin(), iv.end());
  Bytes salt = scrypt_salt.empty() ? crypto::RandomBytes(8) : Bytes(scrypt_salt.begin(), scrypt_salt.end());
  // Zeros are replaced before the record is filled in, so it stores the costs really used and can
  // be opened later even if the defaults change.
  if (n == 0) n = DefaultScryptN;
  if (r == 0) r = DefaultScryptR;
  if (p == 0) p = DefaultScryptP;

  WalletData w;
  w.Version = WalletVersion;
  w.Scrypt = ScryptData{common::HexEncode(salt), n, r, p};

  auto password_key = Scrypt(password, salt, n, r, p);
  if (!password_key) return Fail(password_key.error());
  Wipe<std::array<uint8_t, 32>> wipe_key{*password_key};

  auto master_encrypted = crypto::AesEncrypt(master, *password_key, iv_bytes);
  if (!master_encrypted) return Fail(master_encrypted.error());
  // The seed is encrypted under the plain master key, not the password key, so a new password
  // would only require re-encrypting the master key.
  auto seed_encrypted = crypto::AesEncrypt(account.Seed(), master, iv_bytes);
  if (!seed_encrypted) return Fail(seed_encrypted.error());

  w.IV = common::HexEncode(iv_bytes);
  w.MasterKey = common::HexEncode(*master_encrypted);
  w.SeedEncrypted = common::HexEncode(*seed_encrypted);
  w.Address = account.ProgramHash.ToAddress();
  return w;
}

// A wrong password usually shows no error here: the cipher just yields other bytes. Callers that
// need certainty must go through VerifyPassword. The returned key is plain, and wiping it is up to
// the caller.
Result<Bytes> WalletData::DecryptMasterKey(ByteSpan password) const {
  auto key = PasswordKey(*this, password);
  if (!key) return Fail(key.error());
  Wipe<std::array<uint8_t, 32>> wipe_key{*key};
  auto iv = common::HexDecode(IV);
  if (!iv) return Fail(iv.error());
  auto encrypted = common::HexDecode(MasterKey);
  if (!encrypted) return Fail(encrypted.error());
  return crypto::AesDecrypt(*encrypted, *key, *iv);
}

Result<Account> WalletData::DecryptAccount(ByteSpan password) const {
  auto master = DecryptMasterKey(password);
  if (!master) return Fail(master.error());
  Wipe<Bytes> wipe_master{*master};
  auto encrypted = common::HexDecode(SeedEncrypted);
  if (!encrypted) return Fail(encrypted.error());
  auto iv = common::HexDecode(IV);
  if (!iv) return Fail(iv.error());
  auto seed = crypto::AesDecrypt(*encrypted, *master, *iv);
  if (!seed) return Fail(seed.error());
  Wipe<Bytes> wipe_seed{*seed};
  // This also checks the length of the decrypted seed, since only a seed of SeedSize bytes makes
  // an account.
  return NewAccountWithSeed(*seed);
}

// Costs a full key derivation per call, because the whole account is decrypted to obtain its
// address. Errors from decoding or decryption are passed on as they are.
Status WalletData::VerifyPassword(ByteSpan password) const {
  auto account = DecryptAccount(password);
  if (!account) return Fail(account.error());
  if (account->ProgramHash.ToAddress() != Address) return Fail("wrong password");
  return {};
}

std::string WalletData::ToJSON() const {
  // The ordered form keeps members in the order they are added; the plain json type would sort
  // them by name.
  nlohmann::ordered_json j;
  j["Version"] = Version;
  j["IV"] = IV;
  j["MasterKey"] = MasterKey;
  j["SeedEncrypted"] = SeedEncrypted;
  j["Address"] = Address;
  j["Scrypt"] = {{"Salt", Scrypt.Salt}, {"N", Scrypt.N}, {"R", Scrypt.R}, {"P", Scrypt.P}};
  return j.dump();
}

namespace {

// An int member. A number that is fractional or out of range is refused: converting it would be
// undefined.
Status IntMember(const nlohmann::json& obj, const char* name, int& out) {
  const auto& v = obj.at(name);
  if (!v.is_number()) {
    out = v.get<int>();  // the library's own type error
    return {};
  }
  // Stays false for floating-point numbers, so 1.5 and 1e74 are refused, and so is 2.0.
  bool fits = false;
  // Unsigned must be tested first, because is_number_integer is true for unsigned values too. Read
  // as int64_t, 18446744073709551615 would become -1 and pass the range check.
  if (v.is_number_unsigned()) {
    fits = v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int>::max());
  } else if (v.is_number_integer()) {
    fits = v.get<int64_t>() >= std::numeric_limits<int>::min() && v.get<int64_t>() <= std::numeric_limits<int>::max();
  }
  if (!fits) return Fail(Errorf("invalid wallet data: number {} out of range for {}", v.dump(), name));
  out = static_cast<int>(v.get<int64_t>());
  return {};
}

}  // namespace

Result<WalletData> WalletData::FromJSON(std::string_view text) {
  // With exceptions turned off, bad syntax gives a discarded value instead of a throw. The try
  // below is still needed for members of the wrong type.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("invalid wallet data: not a JSON object");
  WalletData w;
  try {
    if (j.contains("Version")) {
      if (auto st = IntMember(j, "Version", w.Version); !st) return Fail(st.error());
    }
    if (j.contains("IV")) w.IV = j.at("IV").get<std::string>();
    if (j.contains("MasterKey")) w.MasterKey = j.at("MasterKey").get<std::string>();
    if (j.contains("SeedEncrypted")) w.SeedEncrypted = j.at("SeedEncrypted").get<std::string>();
    if (j.contains("Address")) w.Address = j.at("Address").get<std::string>();
    // Absent members keep their defaults, and a null Scrypt counts as absent. Version 1 records
    // don't use it; for version 2 the zero costs are later refused by Scrypt.
    if (j.contains("Scrypt") && !j.at("Scrypt").is_null()) {
      const auto& s = j.at("Scrypt");
      if (s.contains("Salt")) w.Scrypt.Salt = s.at("Salt").get<std::string>();
      if (s.contains("N")) {
        if (auto st = IntMember(s, "N", w.Scrypt.N); !st) return Fail(st.error());
      }
      if (s.contains("R")) {
        if (auto st = IntMember(s, "R", w.Scrypt.R); !st) return Fail(st.error());
      }
      if (s.contains("P")) {
        if (auto st = IntMember(s, "P", w.Scrypt.P); !st) return Fail(st.error());
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("invalid wallet data: {}", e.what()));
  }
  return w;
}

}  // namespace karvel::chain::vault
