#pragma once
// The password-protected export form of an account: its seed encrypted under a random master key,
// the master key encrypted under a key derived from the password, both AES-CBC with one IV.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "chain/common/bytes.h"
#include "chain/vault/account.h"

namespace karvel::chain::vault {

inline constexpr int WalletVersion = 2;
inline constexpr int DefaultScryptN = 32768;
inline constexpr int DefaultScryptR = 8;
inline constexpr int DefaultScryptP = 1;

struct ScryptData {
  std::string Salt;  // lower-case hex
  int N = 0;
  int R = 0;
  int P = 0;
};

struct WalletData {
  int Version = 0;
  std::string IV;             // hex of the 16-byte IV
  std::string MasterKey;      // hex of the encrypted master key
  std::string SeedEncrypted;  // hex of the encrypted 32-byte seed
  std::string Address;        // wallet address of the account
  ScryptData Scrypt;

  Result<common::Bytes> DecryptMasterKey(common::ByteSpan password) const;
  Result<Account> DecryptAccount(common::ByteSpan password) const;
  // "wrong password" when the decrypted account's address is not Address.
  Status VerifyPassword(common::ByteSpan password) const;

  // {"Version","IV","MasterKey","SeedEncrypted","Address","Scrypt":{"Salt","N","R","P"}}
  std::string ToJSON() const;
  static Result<WalletData> FromJSON(std::string_view text);
};

// Empty master key, IV or salt are drawn at random (32, 16 and 8 bytes); zero N, R, P take
// 32768, 8 and 1.
Result<WalletData> NewWalletData(const Account& account, common::ByteSpan password, common::ByteSpan master_key,
                                 common::ByteSpan iv, common::ByteSpan scrypt_salt, int n, int r, int p);

// Version 1: SHA-256 of SHA-256 of the password.
std::array<uint8_t, 32> PasswordToAesKeyHash(common::ByteSpan password);
// Version 2: scrypt of the password with the record's salt, N, R and P, 32 bytes.
Result<std::array<uint8_t, 32>> PasswordToAesKeyScrypt(common::ByteSpan password, const ScryptData& scrypt);

}  // namespace karvel::chain::vault
