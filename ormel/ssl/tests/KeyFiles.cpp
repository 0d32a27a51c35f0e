/*
 * Test helpers that write a key store to disk and reproduce its cryptography independently of the
 * engine. MakeKeyStore writes a random 512-byte mask and a root file of 1024-byte records, then
 * RewriteShared and SharedRecs write a shared file whose record materials are encrypted under the
 * key of the newest root record. The returned KeyStore keeps plain records and derived keys for
 * building expected texts. RefKey, the AES-CBC functions and RefCipherText rebuild key derivation
 * and the cipher-text layout with OpenSSL; the rest handle temporary directories, files,
 * modification times, hex and shell commands.
 */
#include "ormel/ssl/tests/KeyFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace ormel::ssltest {

namespace {

// Big-endian: 7 becomes 00 00 00 07.
void Put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ssltest-XXXXXX";
  // mkdtemp replaces the XXXXXX in place and creates the directory; TMPDIR is used when set and
  // non-empty.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

// Layout: version at 0, three timestamp bytes, id at 4, kdf 8, iteration 12, key length 16,
// 32-byte salt at 20, material length 52, encrypt flag 56, material from 128, SHA-256 checksum at
// 992.
std::array<std::uint8_t, 1024> BuildRecord(const Rec& r) {
  std::array<std::uint8_t, 1024> b{};
  b[0] = r.version;
  b[1] = 0x01;  // Timestamp, not read
  b[2] = 0x02;
  b[3] = 0x03;
  Put32(&b[4], r.id);
  Put32(&b[8], r.kdf);
  Put32(&b[12], r.iteration);
  Put32(&b[16], r.keyLen);
  std::memcpy(&b[20], r.salt.data(), 32);
  Put32(&b[52], r.materialLen);
  b[56] = r.isEncrypt;
  std::memcpy(&b[57], "test", 4);
  // Material is cut to 864 bytes, which ends exactly where the checksum starts (128 + 864 = 992).
  std::memcpy(&b[128], r.material.data(), std::min<std::size_t>(r.material.size(), 864));
  FixChecksum(b);
  return b;
}

// Has to run after any change to the first 992 bytes, or the stored checksum no longer matches.
void FixChecksum(std::array<std::uint8_t, 1024>& rec) { SHA256(rec.data(), 992, rec.data() + 992); }

Bytes Concat(const std::vector<std::array<std::uint8_t, 1024>>& recs) {
  Bytes out;
  for (const auto& r : recs) out.insert(out.end(), r.begin(), r.end());
  return out;
}

Bytes RandomBytes(std::size_t n) {
  Bytes b(n);
  // n == 0 skips RAND_bytes and returns an empty vector.
  if (n > 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes failed");
  return b;
}

std::string Hex(const Bytes& b) {
  // Upper-case digits, matching the cipher texts the engine writes.
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

Bytes Unhex(const std::string& s) {
  Bytes b;
  // Reads whole pairs only, dropping an odd last character; a pair without a leading hex digit
  // makes std::stoi throw.
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

void WriteFile(const std::string& path, const Bytes& bytes, unsigned mode) {
  {
    // The inner block closes the stream before chmod; the chmod result is not checked.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("write " + path);
  }
  ::chmod(path.c_str(), mode);
}

Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened yields no bytes rather than an error.
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

Bytes RefPbkdf2(std::uint32_t kdf, const std::string& pass, const Bytes& salt, std::uint32_t iter,
                std::size_t len) {
  Bytes out(len);
  PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()), salt.data(), static_cast<int>(salt.size()),
                    static_cast<int>(iter), kdf == 1 ? EVP_sha1() : EVP_sha256(), static_cast<int>(len),
                    out.data());
  return out;
}

static const EVP_CIPHER* Aes(std::size_t n) {
  // Key length in bytes picks the cipher: 16 is AES-128, 24 AES-192, any other AES-256.
  return n == 16 ? EVP_aes_128_cbc() : n == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
}

Bytes RefAesCbcEncrypt(const Bytes& key, const Bytes& iv, const Bytes& plain) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, Aes(key.size()), nullptr, key.data(), iv.data());
  // PKCS#7 padding adds 1 to 16 bytes, so 16 spare bytes always suffice; an empty plain text gives
  // one full block.
  Bytes out(plain.size() + 16);
  int a = 0, b = 0;
  EVP_EncryptUpdate(c, out.data(), &a, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, out.data() + a, &b);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<std::size_t>(a + b));
  return out;
}

Bytes RefAesCbcDecrypt(const Bytes& key, const Bytes& iv, const Bytes& data) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, Aes(key.size()), nullptr, key.data(), iv.data());
  Bytes out(data.size() + 16);
  int a = 0, b = 0;
  EVP_DecryptUpdate(c, out.data(), &a, data.data(), static_cast<int>(data.size()));
  const int ok = EVP_DecryptFinal_ex(c, out.data() + a, &b);
  EVP_CIPHER_CTX_free(c);
  // A padding error at the end means a wrong key or damaged data, and is thrown.
  if (ok != 1) throw std::runtime_error("reference decrypt failed");
  out.resize(static_cast<std::size_t>(a + b));
  return out;
}

Bytes RefKey(const Rec& r, const Bytes& mask) {
  // Only materialLen bytes count; with a mask each byte is XORed with the mask byte at the same
  // index, and the upper-case hex of the result is the PBKDF2 password; keyLen is in bits, so 256
  // gives 32 bytes.
  Bytes m(r.material.begin(), r.material.begin() + r.materialLen);
  if (!mask.empty())
    for (std::size_t i = 0; i < m.size(); ++i) m[i] ^= mask[i];
  return RefPbkdf2(r.kdf, Hex(m), Bytes(r.salt.begin(), r.salt.end()), r.iteration, r.keyLen / 8);
}

Bytes RefCipherText(std::uint32_t id, const Bytes& key, const Bytes& iv, const Bytes& plain) {
  const Bytes data = RefAesCbcEncrypt(key, iv, plain);
  Bytes out(24 + data.size());
  // Header: version 1, key id, then the 16-byte IV, 24 bytes before the data.
  Put32(out.data(), 1);
  Put32(out.data() + 4, id);
  std::memcpy(out.data() + 8, iv.data(), 16);
  if (!data.empty()) std::memcpy(out.data() + 24, data.data(), data.size());
  return out;
}

static std::vector<Rec> SharedRecs(const KeyStore& ks, const KeyStoreSpec& spec, std::vector<Bytes>* keys,
                                   Bytes* fileBytes) {
  const Rec* newest = nullptr;
  // The root record with the highest id provides the key that encrypts shared material.
  for (const auto& r : ks.root)
    if (newest == nullptr || r.id > newest->id) newest = &r;
  const Bytes rootKey = RefKey(*newest, ks.mask);
  std::vector<Rec> plain;
  std::vector<std::array<std::uint8_t, 1024>> recs;
  for (auto id : spec.sharedIds) {
    Rec r;
    r.id = id;
    r.kdf = spec.kdf;
    r.iteration = spec.iteration;
    r.keyLen = spec.keyLen;
    auto salt = RandomBytes(32);
    std::memcpy(r.salt.data(), salt.data(), 32);
    r.material = RandomBytes(512);
    plain.push_back(r);
    // Shared keys are derived from the plain material without a mask; tests use them for their own
    // cipher texts.
    keys->push_back(RefKey(r, {}));
    if (spec.encryptShared) {
      Rec enc = r;
      // Encrypting 512 bytes pads to 528, so the material becomes 24 + 528 = 552 bytes and fits
      // the 864-byte area.
      enc.material = RefCipherText(newest->id, rootKey, RandomBytes(16), r.material);
      enc.materialLen = static_cast<std::uint32_t>(enc.material.size());
      enc.isEncrypt = 1;
      recs.push_back(BuildRecord(enc));
    } else {
      recs.push_back(BuildRecord(r));
    }
  }
  *fileBytes = Concat(recs);
  return plain;
}

KeyStore MakeKeyStore(const std::string& dir, const KeyStoreSpec& spec) {
  KeyStore ks;
  ks.dir = dir;
  ks.maskFile = dir + "/mask.bin";
  ks.rootFile = dir + "/" + spec.rootName;
  ks.sharedFile = dir + "/" + spec.sharedName;
  ks.mask = RandomBytes(512);
  WriteFile(ks.maskFile, ks.mask, 0600);
  std::vector<std::array<std::uint8_t, 1024>> recs;
  for (auto id : spec.rootIds) {
    Rec r;
    r.id = id;
    r.kdf = spec.kdf;
    r.iteration = spec.iteration;
    r.keyLen = spec.keyLen;
    auto salt = RandomBytes(32);
    std::memcpy(r.salt.data(), salt.data(), 32);
    r.material = RandomBytes(512);
    ks.root.push_back(r);
    recs.push_back(BuildRecord(r));
  }
  WriteFile(ks.rootFile, Concat(recs));
  RewriteShared(ks, spec);
  return ks;
}

void RewriteShared(KeyStore& ks, const KeyStoreSpec& spec) {
  Bytes file;
  // Cleared first so sharedKeys stays index-aligned with the new records.
  ks.sharedKeys.clear();
  ks.shared = SharedRecs(ks, spec, &ks.sharedKeys, &file);
  WriteFile(ks.sharedFile, file);
}

void SetMtime(const std::string& path, long offsetSeconds) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  timespec times[2] = {now, now};
  // Access time stays now; only the modification time moves by offsetSeconds, negative for older.
  times[1].tv_sec += offsetSeconds;
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat " + path);
}

int RunCommand(const std::string& cmd, std::string* output) {
  // stderr is merged into the captured output.
  std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = ::pclose(p);
  if (output != nullptr) *output = out;
  // The exit code, or -1 when popen failed or the command did not exit normally, e.g. on a signal.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace ormel::ssltest
