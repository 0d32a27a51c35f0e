// The key-material file reader on arbitrary files. Input: one byte of options, then the file.
// With bit 0 set, each record's checksum is made right before reading, so that the record
// checks behind it are reached. Checks: every record read encodes back to its bytes; a record's
// key, when derived, has the length its record asks for; the cipher-text reader takes any text.
#include <openssl/sha.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz/Check.h"
#include "ormel/ssl/aesutil/KeyMaterial.h"

namespace aes = ormel::aesutil;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t options = data[0];
  std::vector<std::uint8_t> file(data + 1, data + size);
  if (options & 1) {
    for (std::size_t at = 0; at + aes::kRecordSize <= file.size(); at += aes::kRecordSize) {
      SHA256(file.data() + at, aes::kRecordSize - 32, file.data() + at + aes::kRecordSize - 32);
    }
  }
  (void)aes::CipherTextBytes(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));

  auto items = aes::ParseMaterialFile(file);
  if (!items) return 0;
  FUZZ_CHECK(!items->empty() && items->size() * aes::kRecordSize == file.size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    const auto encoded = (*items)[i].Encode();
    FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), file.begin() + i * aes::kRecordSize));
  }
  // Deriving costs up to 20480 rounds of PBKDF2: only for the first record, and only when asked.
  if (options & 2) {
    auto key = aes::WorkKey(items->front());
    FUZZ_CHECK(key.has_value());
    FUZZ_CHECK(key->size() * 8 == items->front().KeyLen);
  }
  return 0;
}
