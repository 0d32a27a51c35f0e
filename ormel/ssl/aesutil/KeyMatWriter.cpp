/*
 * Creates the key store's files in memory and on disk: a random mask, root records holding plain
 * random material, and shared records whose material may be sealed under the root key with the
 * highest ID. CheckSpec sets the limits, and NewRecord fills each record with random salt,
 * LocalRandID and material, setting the checksum after its last field change. EncodeRecords turns
 * records into file bytes, and WriteSecretFile puts those bytes in place through a temporary file.
 */
#include "ormel/ssl/aesutil/KeyMatWriter.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "ormel/ssl/aesutil/Engine.h"

namespace ormel::aesutil {

namespace {

Status CheckSpec(const RecordSpec& s) {
  if (s.count < 1 || s.count > kMaxRecords)
    return Fail(fmt::format("record count {} is not in 1..16", s.count));
  // IDs run from firstId to firstId + count - 1, so that last ID must fit in 32 bits: with count
  // 16, firstId may be at most UINT32_MAX - 15. ID 0 is refused, as MaterialItem::Check does.
  if (s.firstId == 0 || s.firstId > UINT32_MAX - (s.count - 1))
    return Fail(fmt::format("first id {} is not usable for {} records", s.firstId, s.count));
  if (s.kdfType != kKdfPbkdf2Sha1 && s.kdfType != kKdfPbkdf2Sha256)
    return Fail(fmt::format("kdf type {} is not 1 (PBKDF2-SHA-1) or 2 (PBKDF2-SHA-256)", s.kdfType));
  // An iteration count of 0 is refused here, although the record checks accept it.
  if (s.iterations < 1 || s.iterations > kMaxIteration)
    return Fail(fmt::format("iteration count {} is not in 1..{}", s.iterations, kMaxIteration));
  if (s.keyLenBits != 128 && s.keyLenBits != 192 && s.keyLenBits != 256)
    return Fail(fmt::format("key length {} is not 128, 192 or 256", s.keyLenBits));
  return Ok();
}

Result<MaterialItem> NewRecord(const RecordSpec& s, std::uint32_t id, const char* name) {
  MaterialItem m;
  m.Version = 1;
  // Days since 1970, cut to the 24 bits that the record's 3-byte timestamp field holds.
  m.Timestamp = static_cast<std::uint32_t>(::time(nullptr) / 86400) & 0xFFFFFF;  // days since 1970, not read
  m.ID = id;
  m.KdfType = s.kdfType;
  m.Iteration = s.iterations;
  m.KeyLen = s.keyLenBits;
  // MaterialLen equals the mask length, which RootKey requires of a root record.
  m.MaterialLen = kMaskLen;
  m.IsEncrypt = 0;
  // A name longer than the field is cut to its size, and no terminator is added.
  std::memcpy(m.Name.data(), name, std::min<std::size_t>(std::strlen(name), m.Name.size()));
  for (std::span<std::uint8_t> field :
       {std::span<std::uint8_t>(m.Salt), std::span<std::uint8_t>(m.LocalRandID),
        std::span<std::uint8_t>(m.Material.data(), kMaskLen)})
    if (auto st = RandomBytes(field); !st) return Fail(st.error());
  // Set last, after every field, so the record passes Check.
  m.UpdateChecksum();
  return m;
}

}  // namespace

Result<SecureBytes> NewMask() {
  SecureBytes mask(kMaskLen);
  if (auto st = RandomBytes(std::span<std::uint8_t>(mask.data(), mask.size())); !st) return Fail(st.error());
  return mask;
}

Result<std::vector<MaterialItem>> NewRootRecords(const RecordSpec& spec) {
  if (auto st = CheckSpec(spec); !st) return Fail(st.error());
  std::vector<MaterialItem> out;
  for (std::uint32_t i = 0; i < spec.count; ++i) {
    auto m = NewRecord(spec, spec.firstId + i, "root");
    if (!m) return Fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

Result<std::vector<MaterialItem>> NewSharedRecords(const RecordSpec& spec,
                                                   const std::vector<MaterialItem>& root,
                                                   const SecureBytes& mask, bool encrypt) {
  if (auto st = CheckSpec(spec); !st) return Fail(st.error());
  const MaterialItem* newest = nullptr;
  if (encrypt) {
    // Root records are checked first, so a damaged one fails before any key is derived.
    for (const auto& r : root) {
      if (auto st = r.Check(); !st) return Fail(Error("root record: " + st.error().Text()));
      if (newest == nullptr || r.ID > newest->ID) newest = &r;
    }
    if (newest == nullptr) return Fail("no root record to encrypt the shared material with");
  }
  SecureBytes rootKey;
  if (encrypt) {
    auto k = RootKey(*newest, mask);
    if (!k) return Fail(Error("root key: " + k.error().Text()));
    rootKey = std::move(*k);
  }
  std::vector<MaterialItem> out;
  // Each shared record gets its own random IV. Its cipher text names the root ID in its header,
  // which is how the engine finds the root key to open it.
  for (std::uint32_t i = 0; i < spec.count; ++i) {
    auto m = NewRecord(spec, spec.firstId + i, "shared");
    if (!m) return Fail(m.error());
    if (encrypt) {
      std::array<std::uint8_t, kIvLen> iv{};
      if (auto st = RandomBytes(iv); !st) return Fail(st.error());
      auto sealed = EncryptRaw(newest->ID, rootKey.span(), iv,
                               std::span<const std::uint8_t>(m->Material.data(), kMaskLen));
      if (!sealed) return Fail(sealed.error());
      Wipe(m->Material.data(), m->Material.size());
      std::memcpy(m->Material.data(), sealed->data(), sealed->size());
      // 512 material bytes plus a full padding block make 528 cipher bytes, and the header brings
      // the total to 552.
      m->MaterialLen = static_cast<std::uint32_t>(sealed->size());  // 552
      m->IsEncrypt = 1;
      m->EncRandID = newest->LocalRandID;
      m->UpdateChecksum();
    }
    out.push_back(std::move(*m));
  }
  return out;
}

Bytes EncodeRecords(std::vector<MaterialItem>& records) {
  Bytes out;
  out.reserve(records.size() * kRecordSize);
  for (auto& r : records) {
    // Checksums are recomputed before encoding, so fields the caller changed are covered.
    r.UpdateChecksum();
    auto bytes = r.Encode();
    out.insert(out.end(), bytes.begin(), bytes.end());
    Wipe(bytes.data(), bytes.size());
  }
  return out;
}

Status WriteSecretFile(const std::string& path, std::span<const std::uint8_t> bytes, bool exclusive) {
  struct stat st {};
  // lstat also finds a symbolic link at the path, even a dangling one, and it is not replaced
  // either.
  if (exclusive && ::lstat(path.c_str(), &st) == 0) return Fail(fmt::format("{} exists; not replaced", path));
  std::string tmp = path + ".tmpXXXXXX";
  // The temporary name sits next to path, so the final link or rename stays within one file
  // system.
  const int fd = ::mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return Fail(fmt::format("create {}: {}", tmp, std::strerror(errno)));
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(fmt::format("write {}: {}", tmp, std::strerror(err)));
    }
    off += static_cast<std::size_t>(n);
  }
  // Data is synced before the name is moved, so the file under path is complete; a failed sync or
  // close removes the temporary file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(fmt::format("write {}: {}", tmp, std::strerror(err)));
  }
  if (exclusive) {
    // link() fails when the name exists, so a file made meanwhile is not replaced either.
    if (::link(tmp.c_str(), path.c_str()) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return Fail(fmt::format("create {}: {}", path, std::strerror(err)));
    }
    ::unlink(tmp.c_str());
    return Ok();
  }
  // rename replaces any existing file in one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(fmt::format("rename {} to {}: {}", tmp, path, std::strerror(err)));
  }
  return Ok();
}

}  // namespace ormel::aesutil
