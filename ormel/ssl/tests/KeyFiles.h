// Test kit of the key store: builds key-material files byte by byte from the documented layout
// (not with the code under test), derives keys with OpenSSL directly, and runs commands.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ormel::ssltest {

using Bytes = std::vector<std::uint8_t>;

// A fresh directory below TMPDIR (or /tmp), removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Fields of one hand-built record (defaults make a valid plain record).
struct Rec {
  std::uint8_t version = 1;
  std::uint32_t id = 1;
  std::uint32_t kdf = 2;
  std::uint32_t iteration = 1000;
  std::uint32_t keyLen = 256;
  std::array<std::uint8_t, 32> salt{};
  std::uint32_t materialLen = 512;
  std::uint8_t isEncrypt = 0;
  Bytes material;  // up to 864 bytes; zero-filled beyond
};

std::array<std::uint8_t, 1024> BuildRecord(const Rec& r);  // checksum set
void FixChecksum(std::array<std::uint8_t, 1024>& rec);
Bytes Concat(const std::vector<std::array<std::uint8_t, 1024>>& recs);

Bytes RandomBytes(std::size_t n);
std::string Hex(const Bytes& b);  // upper case
Bytes Unhex(const std::string& s);
void WriteFile(const std::string& path, const Bytes& bytes, unsigned mode = 0600);
Bytes ReadFile(const std::string& path);

// Reference derivations with OpenSSL directly.
Bytes RefPbkdf2(std::uint32_t kdf, const std::string& pass, const Bytes& salt, std::uint32_t iter,
                std::size_t len);
Bytes RefAesCbcEncrypt(const Bytes& key, const Bytes& iv, const Bytes& plain);  // PKCS #7
Bytes RefAesCbcDecrypt(const Bytes& key, const Bytes& iv, const Bytes& data);   // PKCS #7
// The key of a record with the given material (mask applied first when not empty).
Bytes RefKey(const Rec& r, const Bytes& mask);
// Cipher-text bytes {1, id, iv} + AES-CBC(PKCS #7) of plain.
Bytes RefCipherText(std::uint32_t id, const Bytes& key, const Bytes& iv, const Bytes& plain);

// A complete key store in a directory: mask.bin, root.key, common_shared.key.
struct KeyStore {
  std::string dir, maskFile, rootFile, sharedFile;
  Bytes mask;
  std::vector<Rec> root;          // as written
  std::vector<Rec> shared;        // with their PLAIN material (as the engine sees it after set-up)
  std::vector<Bytes> sharedKeys;  // keys of the shared records, in order
};
struct KeyStoreSpec {
  std::vector<std::uint32_t> rootIds{1};
  std::vector<std::uint32_t> sharedIds{1};
  std::uint32_t kdf = 2;
  std::uint32_t iteration = 1000;
  std::uint32_t keyLen = 256;
  bool encryptShared = true;
  std::string rootName = "root.key";
  std::string sharedName = "common_shared.key";
};
KeyStore MakeKeyStore(const std::string& dir, const KeyStoreSpec& spec = {});
// Rewrites the shared file with new records (encrypted under the store's root record of highest id).
void RewriteShared(KeyStore& ks, const KeyStoreSpec& spec);
// Sets a file's modification time to now + offsetSeconds (utimensat).
void SetMtime(const std::string& path, long offsetSeconds);

// Runs a shell command; returns its exit status and fills `output` with stdout+stderr.
int RunCommand(const std::string& cmd, std::string* output = nullptr);

}  // namespace ormel::ssltest
