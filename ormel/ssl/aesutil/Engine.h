// The key store's engine: root and shared key chains read from two key-material files,
// encryption with the newest shared key and decryption of the self-describing cipher text.
//
// Root keys are derived from the root file's material combined (exclusive or) with the
// 512-byte mask read from the mask file; the shared file's material is stored encrypted
// under a root key. After every Encrypt/Decrypt the derived keys are dropped (wiped), so
// the next operation reads both files and derives them again.
//
// One engine may be used by any number of threads: each operation runs under the engine's lock.
#pragma once

#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ormel/result/Result.h"
#include "ormel/ssl/aesutil/KeyMaterial.h"
#include "ormel/ssl/aesutil/Secure.h"

namespace ormel::aesutil {

// Name of the environment variable naming the mask file.
inline constexpr const char* kMaskFileEnv = "CIPHER_MASK_FILE";

// Reads the 512-byte mask from `path`: the file must exist, be a regular file of exactly
// 512 bytes and grant no permission to group or others. An empty path means the variable
// CIPHER_MASK_FILE is not set.
Result<SecureBytes> ReadMaskFile(const std::string& path);

// The mask file named by CIPHER_MASK_FILE (empty when unset).
std::string MaskFileFromEnv();

struct KeyChainItem {
  std::optional<SecureBytes> key;
  MaterialItem material;
};

// The items of one file, in file order. A root chain carries the mask used for its keys.
struct KeyChain {
  std::vector<KeyChainItem> items;
  const SecureBytes* mask = nullptr;  // set for the root chain only
};

class Engine {
 public:
  // Makes an engine for the two files with the mask from CIPHER_MASK_FILE.
  // Errors: "initial %v" around the set-up failure.
  static Result<std::unique_ptr<Engine>> Initial(const std::string& rootPath, const std::string& sharedPath);
  // The same with an explicit mask file.
  static Result<std::unique_ptr<Engine>> Initial(const std::string& rootPath, const std::string& sharedPath,
                                                 const std::string& maskPath);

  // Encrypts with the shared record of the highest ID; the result is upper-case hexadecimal.
  // The integer is not used.
  Result<std::string> Encrypt(int unused, std::string_view plain);
  // Decrypts a cipher text in hexadecimal (either case) or raw form. The integer is not used.
  // The caller wipes the returned text when done (Wipe()).
  Result<std::string> Decrypt(int unused, std::string_view cipherText);

  const std::string& RootPath() const { return rootPath_; }
  const std::string& SharedPath() const { return sharedPath_; }
  // IDs of the shared records in file order, as last read.
  std::vector<std::uint32_t> SharedIds() const;

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

 private:
  Engine(std::string rootPath, std::string sharedPath, SecureBytes mask);

  Status ResetEngine();
  Status Refresh();
  void ClearKey();

  mutable std::mutex mu_;
  std::string name_;
  std::string rootPath_;
  timespec rootTimestamp_{};
  KeyChain rootChain_;
  std::string sharedPath_;
  timespec sharedTimestamp_{};
  KeyChain sharedChain_;
  SecureBytes mask_;
};

// Decrypts a cipher text (hexadecimal or raw) with the keys of `chain`; the key of an item that
// has none is derived from its record first. Exposed for the key-material tool and tests.
Result<SecureBytes> DecryptWithChain(KeyChain& chain, std::string_view cipherText);
// Builds the cipher text bytes (header and AES-CBC data) for `plain` with the given key and IV.
Result<Bytes> EncryptRaw(std::uint32_t keyId, std::span<const std::uint8_t> key,
                         std::span<const std::uint8_t> iv, std::span<const std::uint8_t> plain);
// Derives the key of a root record: material combined with the mask, then WorkKey.
Result<SecureBytes> RootKey(const MaterialItem& item, const SecureBytes& mask);

}  // namespace ormel::aesutil
