// Key-material records, key derivation and the AES-CBC cipher-text form of the key store.
//
// A key-material file holds 1 to 16 records of exactly 1024 bytes (integers big-endian):
//
//   offset size field        offset size field
//   0      1    Version      56     1    IsEncrypt
//   1      3    Timestamp    57     23   Name
//   4      4    ID           80     16   LocalRandID
//   8      4    KdfType      96     16   EncRandID
//   12     4    Iteration    112    16   Reversed1
//   16     4    KeyLen       128    864  Material
//   20     32   Salt         992    32   Checksum (SHA-256 of bytes 0..991)
//   52     4    MaterialLen
//
// A cipher text is a 24-byte header {Version (32-bit, 1), KeyID (32-bit), IV (16 bytes)}
// followed by the AES-CBC encryption of the PKCS #7-padded plain text, written as
// upper-case hexadecimal text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ormel/result/Result.h"
#include "ormel/ssl/aesutil/Secure.h"

namespace ormel::aesutil {

inline constexpr std::size_t kRecordSize = 1024;
inline constexpr std::size_t kMaxRecords = 16;
inline constexpr std::size_t kChecksumOffset = 992;
inline constexpr std::size_t kMaterialCapacity = 864;
inline constexpr std::size_t kMaskLen = 512;
inline constexpr std::uint32_t kMaxIteration = 20480;
inline constexpr std::size_t kHeaderLen = 24;
inline constexpr std::size_t kIvLen = 16;
inline constexpr std::size_t kBlockLen = 16;
// Hexadecimal digits of the shortest cipher text (header and one block).
inline constexpr std::size_t kMinCipherTextLen = 80;

inline constexpr std::uint32_t kKdfPbkdf2Sha1 = 1;
inline constexpr std::uint32_t kKdfPbkdf2Sha256 = 2;

using Bytes = std::vector<std::uint8_t>;

// One 1024-byte record, decoded. The material is wiped when the record is dropped.
struct MaterialItem {
  std::uint8_t Version = 0;
  std::uint32_t Timestamp = 0;  // 24 bits
  std::uint32_t ID = 0;
  std::uint32_t KdfType = 0;
  std::uint32_t Iteration = 0;
  std::uint32_t KeyLen = 0;  // bits
  std::array<std::uint8_t, 32> Salt{};
  std::uint32_t MaterialLen = 0;
  std::uint8_t IsEncrypt = 0;
  std::array<std::uint8_t, 23> Name{};
  std::array<std::uint8_t, 16> LocalRandID{};
  std::array<std::uint8_t, 16> EncRandID{};
  std::array<std::uint8_t, 16> Reversed1{};
  std::array<std::uint8_t, kMaterialCapacity> Material{};
  std::array<std::uint8_t, 32> Checksum{};

  MaterialItem() = default;
  MaterialItem(const MaterialItem&) = default;
  MaterialItem& operator=(const MaterialItem&) = default;
  ~MaterialItem();

  // Decodes a record without checking it.
  static MaterialItem Decode(std::span<const std::uint8_t, kRecordSize> record);
  // The record's 1024 bytes, big-endian, with the Checksum as held.
  std::array<std::uint8_t, kRecordSize> Encode() const;
  // Sets Checksum to the SHA-256 of the encoded bytes 0..991.
  void UpdateChecksum();
  // The record checks, in order, with their texts ("material version 2 is not supported", ...).
  Status Check() const;
};

// Decodes and checks one record (Decode + Check).
Result<MaterialItem> NewMaterial(std::span<const std::uint8_t, kRecordSize> record);

// The length checks of a key-material file of `size` bytes: "newKeyChain key len %d is not
// correct" when 0 or not a multiple of 1024, else "newKeyChain key item %d is larger than max
// value" with the record count when 17 or more.
Status CheckMaterialFileLength(std::uint64_t size);

// Splits a file's bytes into checked records. Errors: "newKeyChain key len %d is not correct",
// "newKeyChain key item %d is larger than max value",
// "newKeyChain create item failed. newKeyChainItem key format error. <record check>".
Result<std::vector<MaterialItem>> ParseMaterialFile(std::span<const std::uint8_t> file);

// PBKDF2 with HMAC-SHA-1 (kdfType 1) or HMAC-SHA-256 (kdfType 2).
Result<SecureBytes> Pbkdf2(std::uint32_t kdfType, std::string_view password,
                           std::span<const std::uint8_t> salt, std::uint32_t iterations,
                           std::size_t keyBytes);

// The record's key: PBKDF2 of the upper-case hexadecimal text of Material[0, MaterialLen) with Salt,
// Iteration rounds and KeyLen / 8 bytes. "KeyChainItem key len %d is not correct" for other sizes.
Result<SecureBytes> WorkKey(const MaterialItem& item);

// AES-CBC (AES-128/192/256 by the key's length) of the PKCS #7-padded plain text.
Result<Bytes> AesCbcEncrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                            std::span<const std::uint8_t> plain);
// AES-CBC decryption without removing the padding; data must be a multiple of 16 bytes.
Result<SecureBytes> AesCbcDecryptNoPad(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                       std::span<const std::uint8_t> data);
// Removes PKCS #7 padding: "unpadding failed, pad number %d is not correct",
// "unpadding failed, data abnormal, maybe encrypted by other key".
Status Unpad(SecureBytes& data);

// Upper-case hexadecimal text, two digits per byte.
std::string HexUpper(std::span<const std::uint8_t> bytes);

// Reads a cipher text in hexadecimal form (either case; pairs up to the first non-digit) or raw.
// Errors: "Decrypt change ascii to bits stream failed. %v".
Result<Bytes> CipherTextBytes(std::string_view text);

// Secure random bytes.
Status RandomBytes(std::span<std::uint8_t> out);

// Big-endian helpers.
void PutU32(std::uint8_t* p, std::uint32_t v) noexcept;
std::uint32_t GetU32(const std::uint8_t* p) noexcept;

}  // namespace ormel::aesutil
