// Building the key store's files: the mask and root and shared key-material files.
// Used by the `keymat` program and by tests that set a key store up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ormel/result/Result.h"
#include "ormel/ssl/aesutil/KeyMaterial.h"
#include "ormel/ssl/aesutil/Secure.h"

namespace ormel::aesutil {

// How to make the records of one file: `count` records with IDs firstId, firstId+1, ...
struct RecordSpec {
  std::uint32_t count = 1;
  std::uint32_t firstId = 1;
  std::uint32_t kdfType = kKdfPbkdf2Sha256;
  std::uint32_t iterations = 10000;
  std::uint32_t keyLenBits = 256;
};

// A fresh random 512-byte mask.
Result<SecureBytes> NewMask();

// Root records with random salt and 512 bytes of random material (kept plain in the file;
// the mask is combined with it when keys are derived).
Result<std::vector<MaterialItem>> NewRootRecords(const RecordSpec& spec);

// Shared records with random salt and 512 bytes of random material. With `encrypt`, the
// material is stored as the raw cipher text (552 bytes) made with the key of the root record
// of the highest ID, as the key store expects; otherwise it is stored plain.
Result<std::vector<MaterialItem>> NewSharedRecords(const RecordSpec& spec,
                                                   const std::vector<MaterialItem>& root,
                                                   const SecureBytes& mask, bool encrypt);

// The file form of records (checksums updated).
Bytes EncodeRecords(std::vector<MaterialItem>& records);

// Writes `bytes` to `path` with mode 0600 through a temporary file and rename, so a reader never
// sees half a file. With `exclusive` an existing file is not replaced ("... exists").
Status WriteSecretFile(const std::string& path, std::span<const std::uint8_t> bytes, bool exclusive);

}  // namespace ormel::aesutil
