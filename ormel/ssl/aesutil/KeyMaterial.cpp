/*
 * Provides the key store's low-level pieces: the fixed-size record codec with its SHA-256 checksum
 * and checks, file-length rules, PBKDF2 key derivation from a record's material, AES-CBC through
 * OpenSSL EVP, padding removal, hexadecimal text in both directions and random bytes. Numbers in
 * records are big-endian. A record's checksum covers its encoded bytes before kChecksumOffset, so
 * any field change must be followed by UpdateChecksum before Check passes. Failures come back as
 * Result errors, with OpenSSL's error queue drained into the text.
 */
#include "ormel/ssl/aesutil/KeyMaterial.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>

namespace ormel::aesutil {

void Wipe(void* data, std::size_t len) noexcept {
  // OPENSSL_cleanse is used so the optimizer does not drop the clearing stores; null or empty
  // ranges are skipped.
  if (data != nullptr && len > 0) OPENSSL_cleanse(data, len);
}

namespace {

// Drains the whole OpenSSL error queue, joining the entries with "; ", so errors from this call
// are not left for the next one.
std::string OpenSslErrorText() {
  unsigned long code = ERR_get_error();
  std::string text;
  while (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
    code = ERR_get_error();
  }
  return text.empty() ? std::string("unknown OpenSSL failure") : text;
}

// The key length in bytes picks the AES variant; any other length gives null, which callers report
// as an invalid key size.
const EVP_CIPHER* AesCbcFor(std::size_t keyLen) {
  switch (keyLen) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Big-endian: 0x01020304 is stored as 01 02 03 04.
void PutU32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t GetU32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Material is cleared whenever a record is destroyed, which covers temporary copies such as the
// masked one in RootKey.
MaterialItem::~MaterialItem() { Wipe(Material.data(), Material.size()); }

MaterialItem MaterialItem::Decode(std::span<const std::uint8_t, kRecordSize> r) {
  MaterialItem m;
  const std::uint8_t* p = r.data();
  m.Version = p[0];
  // The timestamp is a 3-byte big-endian field.
  m.Timestamp = (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
  m.ID = GetU32(p + 4);
  m.KdfType = GetU32(p + 8);
  m.Iteration = GetU32(p + 12);
  m.KeyLen = GetU32(p + 16);
  std::memcpy(m.Salt.data(), p + 20, 32);
  m.MaterialLen = GetU32(p + 52);
  m.IsEncrypt = p[56];
  std::memcpy(m.Name.data(), p + 57, 23);
  std::memcpy(m.LocalRandID.data(), p + 80, 16);
  std::memcpy(m.EncRandID.data(), p + 96, 16);
  std::memcpy(m.Reversed1.data(), p + 112, 16);
  std::memcpy(m.Material.data(), p + 128, kMaterialCapacity);
  std::memcpy(m.Checksum.data(), p + kChecksumOffset, 32);
  return m;
}

std::array<std::uint8_t, kRecordSize> MaterialItem::Encode() const {
  std::array<std::uint8_t, kRecordSize> r{};
  std::uint8_t* p = r.data();
  p[0] = Version;
  p[1] = static_cast<std::uint8_t>(Timestamp >> 16);
  p[2] = static_cast<std::uint8_t>(Timestamp >> 8);
  p[3] = static_cast<std::uint8_t>(Timestamp);
  PutU32(p + 4, ID);
  PutU32(p + 8, KdfType);
  PutU32(p + 12, Iteration);
  PutU32(p + 16, KeyLen);
  std::memcpy(p + 20, Salt.data(), 32);
  PutU32(p + 52, MaterialLen);
  p[56] = IsEncrypt;
  std::memcpy(p + 57, Name.data(), 23);
  std::memcpy(p + 80, LocalRandID.data(), 16);
  std::memcpy(p + 96, EncRandID.data(), 16);
  std::memcpy(p + 112, Reversed1.data(), 16);
  std::memcpy(p + 128, Material.data(), kMaterialCapacity);
  std::memcpy(p + kChecksumOffset, Checksum.data(), 32);
  return r;
}

void MaterialItem::UpdateChecksum() {
  auto r = Encode();
  // SHA-256 over the encoded bytes before kChecksumOffset, so the checksum field is left out of
  // what it covers.
  SHA256(r.data(), kChecksumOffset, Checksum.data());
  Wipe(r.data(), r.size());
}

Status MaterialItem::Check() const {
  if (Version != 1) return Fail(fmt::format("material version {} is not supported", Version));
  if (ID == 0) return Fail(fmt::format("material id {} is not supported", ID));
  if (KdfType != kKdfPbkdf2Sha1 && KdfType != kKdfPbkdf2Sha256)
    return Fail(fmt::format("material kdf type {} is not supported", KdfType));
  if (KeyLen != 128 && KeyLen != 192 && KeyLen != 256)
    return Fail(fmt::format("material keylen {} is not supported", KeyLen));
  // 512 is the length of plain material, and 552 the length of the sealed material the writer
  // produces.
  if (MaterialLen != 512 && MaterialLen != 552)
    return Fail(fmt::format("material MaterialLen {} is not correct", MaterialLen));
  // Only an upper bound is checked: a count of 0 passes and Pbkdf2 treats it as 1.
  if (Iteration > kMaxIteration) return Fail(fmt::format("material iteration {} is too lager", Iteration));
  auto r = Encode();
  std::array<std::uint8_t, 32> sum{};
  SHA256(r.data(), kChecksumOffset, sum.data());
  Wipe(r.data(), r.size());
  // CRYPTO_memcmp compares in constant time.
  if (CRYPTO_memcmp(sum.data(), Checksum.data(), sum.size()) != 0) return Fail("material checksum error");
  return Ok();
}

Result<MaterialItem> NewMaterial(std::span<const std::uint8_t, kRecordSize> record) {
  MaterialItem m = MaterialItem::Decode(record);
  if (auto st = m.Check(); !st) return Fail(st.error());
  return m;
}

Status CheckMaterialFileLength(std::uint64_t size) {
  // The length must be a nonzero whole number of records, no more than kMaxRecords of them; one
  // record over that limit is refused by its count.
  if (size == 0 || size % kRecordSize != 0)
    return Fail(fmt::format("newKeyChain key len {} is not correct", size));
  const std::uint64_t count = size / kRecordSize;
  if (count > kMaxRecords)
    return Fail(fmt::format("newKeyChain key item {} is larger than max value", count));
  return Ok();
}

Result<std::vector<MaterialItem>> ParseMaterialFile(std::span<const std::uint8_t> file) {
  if (auto st = CheckMaterialFileLength(file.size()); !st) return Fail(st.error());
  const std::size_t count = file.size() / kRecordSize;
  std::vector<MaterialItem> items;
  items.reserve(count);
  // Any bad record fails the whole file, and no partial list is returned.
  for (std::size_t i = 0; i < count; ++i) {
    auto m =
        NewMaterial(std::span<const std::uint8_t, kRecordSize>(file.data() + i * kRecordSize, kRecordSize));
    if (!m)
      return Fail(
          Error("newKeyChain create item failed. newKeyChainItem key format error. " + m.error().Text()));
    items.push_back(std::move(*m));
  }
  return items;
}

Result<SecureBytes> Pbkdf2(std::uint32_t kdfType, std::string_view password,
                           std::span<const std::uint8_t> salt, std::uint32_t iterations,
                           std::size_t keyBytes) {
  const EVP_MD* md = kdfType == kKdfPbkdf2Sha1     ? EVP_sha1()
                     : kdfType == kKdfPbkdf2Sha256 ? EVP_sha256()
                                                   : nullptr;
  if (md == nullptr) return Fail(fmt::format("material kdf type {} is not supported", kdfType));
  // PBKDF2 always computes the first block of every output block: a record's count of 0
  // (accepted by the record checks) derives the same key as 1.
  if (iterations == 0) iterations = 1;
  // OpenSSL takes the count as an int, so larger values are refused instead of wrapping.
  if (iterations > static_cast<std::uint32_t>(INT32_MAX))
    return Fail(fmt::format("PBKDF2 iteration count {} is not usable", iterations));
  SecureBytes out(keyBytes);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), md,
                        static_cast<int>(keyBytes), out.data()) != 1)
    return Fail("PBKDF2 failed: " + OpenSslErrorText());
  return out;
}

Result<SecureBytes> WorkKey(const MaterialItem& item) {
  // MaterialLen is clamped to the array, so a value over capacity cannot read past it.
  const std::size_t n = item.MaterialLen <= kMaterialCapacity ? item.MaterialLen : kMaterialCapacity;
  // The upper-case hex text of the material is the PBKDF2 password, not the raw bytes: bytes AB 01
  // give the password "AB01".
  std::string password = HexUpper(std::span<const std::uint8_t>(item.Material.data(), n));
  auto key = Pbkdf2(item.KdfType, password, item.Salt, item.Iteration, item.KeyLen / 8);
  Wipe(password);
  if (!key) return key;
  // KeyLen 256 gives 32 bytes. A length with no AES variant is refused, such as KeyLen 100, which
  // gives 12 bytes.
  if (key->size() != 16 && key->size() != 24 && key->size() != 32)
    return Fail(fmt::format("KeyChainItem key len {} is not correct", key->size()));
  return key;
}

Result<Bytes> AesCbcEncrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                            std::span<const std::uint8_t> plain) {
  const EVP_CIPHER* c = AesCbcFor(key.size());
  if (c == nullptr) return Fail(fmt::format("invalid AES key size {}", key.size()));
  if (iv.size() != kIvLen) return Fail(fmt::format("invalid IV size {}", iv.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), c, nullptr, key.data(), iv.data()) != 1)
    return Fail(OpenSslErrorText());
  // PKCS#7 padding adds 1 to 16 bytes, so one extra block suffices; the output is trimmed to what
  // OpenSSL wrote.
  Bytes out(plain.size() + kBlockLen);
  int n1 = 0, n2 = 0;
  if (EVP_EncryptUpdate(ctx.get(), out.data(), &n1, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1)
    return Fail(OpenSslErrorText());
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

Result<SecureBytes> AesCbcDecryptNoPad(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                       std::span<const std::uint8_t> data) {
  const EVP_CIPHER* c = AesCbcFor(key.size());
  if (c == nullptr) return Fail(fmt::format("invalid AES key size {}", key.size()));
  if (iv.size() != kIvLen) return Fail(fmt::format("invalid IV size {}", iv.size()));
  if (data.size() % kBlockLen != 0)
    return Fail(fmt::format("data len {} is not a multiple of 16", data.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), c, nullptr, key.data(), iv.data()) != 1)
    return Fail(OpenSslErrorText());
  // With padding off, the output has the input's length, and Unpad does the removal with its own
  // checks.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  SecureBytes out(data.size() + kBlockLen);
  int n1 = 0, n2 = 0;
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &n1, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1)
    return Fail(OpenSslErrorText());
  out.Truncate(static_cast<std::size_t>(n1 + n2));
  return out;
}

Status Unpad(SecureBytes& data) {
  // An empty block list has no padding byte to read.
  if (data.empty()) return Fail("unpadding failed, no data");
  // The last byte gives the pad length, 1 to 16, and only the first byte of the pad run, n bytes
  // from the end, is compared with it. For 528 bytes ending in 0x10, byte 512 must be 0x10, and
  // 512 bytes remain.
  const std::size_t n = data[data.size() - 1];
  if (n < 1 || n > kBlockLen || n > data.size())
    return Fail(fmt::format("unpadding failed, pad number {} is not correct", n));
  if (data[data.size() - n] != n)
    return Fail("unpadding failed, data abnormal, maybe encrypted by other key");
  data.Truncate(data.size() - n);
  return Ok();
}

std::string HexUpper(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    s[2 * i] = kDigits[bytes[i] >> 4];
    s[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return s;
}

Result<Bytes> CipherTextBytes(std::string_view text) {
  if (text.empty()) return Bytes{};
  // A first character below '0' marks raw binary cipher text, taken byte for byte.
  if (static_cast<unsigned char>(text[0]) < 0x30) return Bytes(text.begin(), text.end());
  Bytes out;
  out.reserve(text.size() / 2);
  std::size_t i = 0;
  // Pairs are read until a non-hex character starts a pair, and the rest of the text is ignored:
  // "0A1Bzz" gives 0A 1B.
  for (; i + 1 < text.size(); i += 2) {
    const int hi = HexValue(text[i]);
    if (hi < 0) break;
    const int lo = HexValue(text[i + 1]);
    if (lo < 0) {
      return Fail(
          fmt::format("Decrypt change ascii to bits stream failed. odd number of hexadecimal digits before "
                      "offset {}",
                      i + 1));
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  // A lone digit left at the end is an odd count, so "0A1" fails before offset 3.
  if (i + 1 == text.size() && HexValue(text[i]) >= 0)
    return Fail(
        fmt::format("Decrypt change ascii to bits stream failed. odd number of hexadecimal digits before "
                    "offset {}",
                    i + 1));
  // Text whose first pair is not hex yields no bytes and is refused.
  if (out.empty())
    return Fail("Decrypt change ascii to bits stream failed. the text holds no hexadecimal digit pair");
  return out;
}

Status RandomBytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes the length as an int.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return Fail(OpenSslErrorText());
  return Ok();
}

}  // namespace ormel::aesutil
