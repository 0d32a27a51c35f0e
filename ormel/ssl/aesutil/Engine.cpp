/*
 * Loads the root and shared key-material files into two key chains, then encrypts and decrypts
 * with them. ResetEngine reads the root file and derives every root key from the mask. It then
 * reads the shared file and decrypts any encrypted shared material with the root chain, and it
 * commits both chains and both files' modification times only when all of that succeeds. Encrypt
 * and Decrypt hold mu_, call Refresh first and drop every derived key on the way out, so a later
 * call finds keys missing and reloads both files. Keys a chain lacks are derived on demand through
 * ItemKey from the records held in memory.
 */
#include "ormel/ssl/aesutil/Engine.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ormel::aesutil {

namespace {

// Turns an errno value into its system message; callers save errno first when a close() runs
// between the failure and the message.
std::string Errno(int err) { return std::strerror(err); }

// Strict ordering of two times: seconds first, nanoseconds to break ties. Equal times are not
// later, so an untouched file causes no reload.
bool Later(const timespec& a, const timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// Modification time of the file at path, following symbolic links; a stat failure carries the path
// and the system message.
Result<timespec> FileTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(fmt::format("stat {}: {}", path, Errno(errno)));
  return st.st_mtim;
}

// Reads a whole file, refusing anything larger than `limit` bytes (the length check that
// follows reports such a file by its size).
// The records of the key-material file of `which` ("root", "shared"): errors "resetEngine read
// <which> material failed. ..." and "resetEngine parse <which> material failed. ...". Only a
// file of a usable length is read whole; a longer one is refused by the length checks with its
// whole length (taken from the file's status, or counted for a file that has none).
Result<std::vector<MaterialItem>> ReadMaterialFile(const std::string& path, std::string_view which) {
  const auto readFailed = [&](const std::string& text) {
    return Fail(Error(fmt::format("resetEngine read {} material failed. {}", which, text)));
  };
  const auto parseFailed = [&](const std::string& text) {
    return Fail(Error(fmt::format("resetEngine parse {} material failed. {}", which, text)));
  };
  // Largest useful file length: kMaxRecords whole records. Bytes beyond it are counted but not
  // kept.
  constexpr std::size_t kLimit = kMaxRecords * kRecordSize;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return readFailed(fmt::format("open {}: {}", path, Errno(errno)));
  Bytes out;
  std::uint64_t total = 0;
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // EINTR retries the read; any other failure wipes what was gathered before returning.
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      Wipe(out.data(), out.size());
      Wipe(buf, sizeof buf);
      return readFailed(fmt::format("read {}: {}", path, Errno(err)));
    }
    if (n == 0) break;
    // The running total is checked after each read, so out never grows past kLimit; the read that
    // first crosses the limit is dropped whole.
    total += static_cast<std::uint64_t>(n);
    if (total <= kLimit) {
      out.insert(out.end(), buf, buf + n);
      continue;
    }
    // Too long to be used: only its length matters now.
    Wipe(out.data(), out.size());
    out.clear();
    struct stat st {};
    // For a regular file the status size gives the full length at once. Otherwise (not regular,
    // fstat failing, or a status size no larger than what was read) the loop goes on reading only
    // to count the rest.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > total) {
      total = static_cast<std::uint64_t>(st.st_size);
      break;
    }
  }
  ::close(fd);
  Wipe(buf, sizeof buf);
  // Any total above kLimit fails the length check, either as a non-multiple of the record size or
  // as too many records, so error() holds a value here.
  if (total > kLimit) return parseFailed(CheckMaterialFileLength(total).error().Text());
  auto items = ParseMaterialFile(out);
  // The file bytes are wiped once parsed; the records keep their own copies.
  Wipe(out.data(), out.size());
  if (!items) return parseFailed(items.error().Text());
  return items;
}

// The key of an item, derived from its record when it has none yet.
Result<const SecureBytes*> ItemKey(KeyChainItem& item, const SecureBytes* mask) {
  // The key is derived once and cached in the item until ClearKey resets it. A chain with a mask
  // derives root keys. Without a mask only plain material can be used, since encrypted material
  // needs the root chain to open it.
  if (!item.key) {
    Result<SecureBytes> k = mask != nullptr
                                ? RootKey(item.material, *mask)
                                : (item.material.IsEncrypt == 1
                                       ? Result<SecureBytes>(Fail("KeyChainItem no key to decrypt material"))
                                       : WorkKey(item.material));
    if (!k) return Fail(k.error());
    item.key = std::move(*k);
  }
  // The pointer refers into the item, so it stays valid only while the chain's vector is not
  // resized or replaced.
  return &*item.key;
}

// Decrypts cipher-text bytes (header + AES-CBC data) with the chain's keys.
Result<SecureBytes> DecryptBytes(KeyChain& chain, std::span<const std::uint8_t> raw) {
  // Cipher-text layout as EncryptRaw writes it: a 4-byte version word, a big-endian key ID at
  // offset 4, the IV at offset 8, then the AES-CBC blocks after kHeaderLen. The version word is
  // not read.
  if (raw.size() < kHeaderLen)
    return Fail(
        fmt::format("Decrypt parse header failed. cipher text holds {} bytes, fewer than its {}-byte header",
                    raw.size(), kHeaderLen));
  const std::uint32_t keyId = GetU32(raw.data() + 4);
  std::span<const std::uint8_t> iv = raw.subspan(8, kIvLen);
  std::span<const std::uint8_t> data = raw.subspan(kHeaderLen);

  // The first item whose ID matches the header is used, so with duplicate IDs the earlier record
  // in the file wins.
  KeyChainItem* item = nullptr;
  for (auto& it : chain.items) {
    if (it.material.ID == keyId) {
      item = &it;
      break;
    }
  }
  if (item == nullptr) return Fail(fmt::format("Decrypt key error. KeyChain the key {} is not exist", keyId));
  auto key = ItemKey(*item, chain.mask);
  if (!key) return Fail(Error("Decrypt key error. KeyChain get key failed. " + key.error().Text()));

  // An empty data part passes this check and is then rejected by Unpad, which has no padding byte
  // to read.
  if (data.size() % kBlockLen != 0)
    return Fail(fmt::format("decrypt cipher data len {} is not correct, not a multiple of {}", data.size(),
                            kBlockLen));
  // Padding is removed by Unpad rather than by the cipher, so a padding failure gets its own
  // message.
  auto plain = AesCbcDecryptNoPad((*key)->span(), iv, data);
  if (!plain) return Fail(Error("decrypt create cipher failed. " + plain.error().Text()));
  if (auto st = Unpad(*plain); !st) return Fail(Error("decrypt " + st.error().Text()));
  return std::move(*plain);
}

// Every root key is derived at load time, so a bad record or a wrong mask fails ResetEngine
// instead of a later call. chain.mask must be set, as MakeChain does with the engine's mask.
Status ResetRootKeys(KeyChain& chain) {
  for (auto& item : chain.items) {
    if (item.material.IsEncrypt == 1)
      return Fail("KeyChain reset root key failed. KeyChainItem root key material can't be encrypted");
    auto k = RootKey(item.material, *chain.mask);
    if (!k) return Fail(Error("KeyChain reset root key failed. " + k.error().Text()));
    item.key = std::move(*k);
  }
  return Ok();
}

// Shared items are opened with the root chain, whose keys ResetRootKeys already derived. After
// decryption, an encrypted item's in-memory record is rewritten as a plain one with a fresh
// checksum. That lets ItemKey later derive its key with no mask and no root chain, as Encrypt and
// Decrypt do after ClearKey.
Status ResetSharedKeys(KeyChain& chain, KeyChain& root) {
  for (auto& item : chain.items) {
    MaterialItem& m = item.material;
    if (m.IsEncrypt == 1) {
      if (root.items.empty())
        return Fail("KeyChain reset key failed. KeyChainItem no key to decrypt material");
      // The material bytes up to MaterialLen form a whole cipher text, and its header names the
      // root key ID to decrypt with.
      auto plain = DecryptBytes(root, std::span<const std::uint8_t>(m.Material.data(), m.MaterialLen));
      if (!plain)
        return Fail(Error("KeyChain reset key failed. KeyChainItem resetKey decrypt error. material " +
                          plain.error().Text()));
      // The record held in memory now carries the plain material; files are never written.
      Wipe(m.Material.data(), m.Material.size());
      std::memcpy(m.Material.data(), plain->data(), plain->size());
      m.MaterialLen = static_cast<std::uint32_t>(plain->size());
      m.IsEncrypt = 0;
      m.EncRandID = m.LocalRandID;
      std::memcpy(m.Name.data(), "root", 4);
      m.UpdateChecksum();
    }
    auto k = WorkKey(m);
    if (!k) return Fail(Error("KeyChain reset key failed. " + k.error().Text()));
    item.key = std::move(*k);
  }
  return Ok();
}

// Items enter the chain with no key. The shared chain gets a null mask, so ItemKey never takes the
// root derivation for it.
KeyChain MakeChain(std::vector<MaterialItem>&& items, const SecureBytes* mask) {
  KeyChain c;
  c.mask = mask;
  c.items.reserve(items.size());
  for (auto& m : items) c.items.push_back(KeyChainItem{std::nullopt, std::move(m)});
  return c;
}

}  // namespace

// An unset variable gives an empty path, which ReadMaskFile rejects with a message naming the
// variable.
std::string MaskFileFromEnv() {
  const char* v = std::getenv(kMaskFileEnv);
  return v != nullptr ? std::string(v) : std::string();
}

Result<SecureBytes> ReadMaskFile(const std::string& path) {
  if (path.empty())
    return Fail(fmt::format("mask file is not set: set {} to the path of the {}-byte mask file", kMaskFileEnv,
                            kMaskLen));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("mask file {} cannot be opened: {}", path, Errno(errno)));
  // The checks use fstat on the opened descriptor, so the file examined is the file read, even if
  // the path changes meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(fmt::format("mask file {} cannot be examined: {}", path, Errno(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(fmt::format("mask file {} is not a regular file", path));
  }
  // Any group or other read bit rejects the file: mode 0640 fails, while 0600 and 0400 pass.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    ::close(fd);
    return Fail(
        fmt::format("mask file {} may be read by group or others (mode {:04o}); allow its owner only "
                    "(chmod 600)",
                    path, st.st_mode & 07777));
  }
  if (st.st_size != static_cast<off_t>(kMaskLen)) {
    ::close(fd);
    return Fail(fmt::format("mask file {} holds {} bytes, expected {}", path, st.st_size, kMaskLen));
  }
  SecureBytes mask(kMaskLen);
  std::size_t got = 0;
  // Reads until kMaskLen bytes arrive or the file ends; a file shrunk after fstat gives a short
  // count, reported below.
  while (got < kMaskLen) {
    const ssize_t n = ::read(fd, mask.data() + got, kMaskLen - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != kMaskLen)
    return Fail(fmt::format("mask file {} holds {} bytes, expected {}", path, got, kMaskLen));
  return mask;
}

// Combines the first kMaskLen material bytes with the mask byte by byte (exclusive or), then
// derives from the result as from any plain record; the record passed in is not changed.
Result<SecureBytes> RootKey(const MaterialItem& item, const SecureBytes& mask) {
  if (item.MaterialLen != kMaskLen)
    return Fail(fmt::format("KeyChainItem root key material len {} is not correct, must be {}",
                            item.MaterialLen, kMaskLen));
  if (mask.size() != kMaskLen)
    return Fail(fmt::format("KeyChainItem mask len {} is not correct", mask.size()));
  MaterialItem masked = item;  // wiped on destruction
  for (std::size_t i = 0; i < kMaskLen; ++i) masked.Material[i] ^= mask[i];
  return WorkKey(masked);
}

// Output is the version word 1, the key ID, the IV, then the padded cipher blocks. With 16-byte
// blocks, 1 plain byte gives 16 cipher bytes and 512 give 528, since a whole padding block is
// added when the length is already a multiple.
Result<Bytes> EncryptRaw(std::uint32_t keyId, std::span<const std::uint8_t> key,
                         std::span<const std::uint8_t> iv, std::span<const std::uint8_t> plain) {
  auto data = AesCbcEncrypt(key, iv, plain);
  if (!data) return Fail(data.error());
  Bytes out(kHeaderLen);
  PutU32(out.data(), 1);
  PutU32(out.data() + 4, keyId);
  std::memcpy(out.data() + 8, iv.data(), kIvLen);
  out.insert(out.end(), data->begin(), data->end());
  return out;
}

Result<SecureBytes> DecryptWithChain(KeyChain& chain, std::string_view cipherText) {
  // The length test runs on the text before hex decoding, so it bounds the text form, not the
  // decoded bytes.
  if (cipherText.size() < kMinCipherTextLen)
    return Fail(
        fmt::format("decrypt data len {} is less than minimal len {}", cipherText.size(), kMinCipherTextLen));
  auto raw = CipherTextBytes(cipherText);
  if (!raw) return Fail(raw.error());
  return DecryptBytes(chain, *raw);
}

// The root chain's mask pointer targets this engine's own mask_. The engine cannot be copied and
// is handed out in a unique_ptr, so the pointer stays valid.
Engine::Engine(std::string rootPath, std::string sharedPath, SecureBytes mask)
    : name_("aes"),
      rootPath_(std::move(rootPath)),
      sharedPath_(std::move(sharedPath)),
      mask_(std::move(mask)) {
  rootChain_.mask = &mask_;
}

Result<std::unique_ptr<Engine>> Engine::Initial(const std::string& rootPath, const std::string& sharedPath) {
  return Initial(rootPath, sharedPath, MaskFileFromEnv());
}

Result<std::unique_ptr<Engine>> Engine::Initial(const std::string& rootPath, const std::string& sharedPath,
                                                const std::string& maskPath) {
  auto mask = ReadMaskFile(maskPath);
  if (!mask) return Fail(Error("initial " + mask.error().Text()));
  // new is used because the constructor is private. The lock is taken so ResetEngine runs under
  // mu_, as it does through Refresh in Encrypt and Decrypt.
  std::unique_ptr<Engine> e(new Engine(rootPath, sharedPath, std::move(*mask)));
  std::lock_guard lock(e->mu_);
  if (auto st = e->ResetEngine(); !st) return Fail(Error("initial " + st.error().Text()));
  return e;
}

Status Engine::ResetEngine() {
  // Each file's time is taken before the file is read. A change between the two leaves a stored
  // time older than the content, so the next Refresh reloads rather than missing the change.
  auto rootTime = FileTime(rootPath_);
  if (!rootTime) return Fail(Error("resetEngine read root file info failed. " + rootTime.error().Text()));
  auto rootItems = ReadMaterialFile(rootPath_, "root");
  if (!rootItems) return Fail(rootItems.error());
  KeyChain root = MakeChain(std::move(*rootItems), &mask_);
  if (auto st = ResetRootKeys(root); !st) return Fail(Error("resetEngine " + st.error().Text()));

  auto sharedTime = FileTime(sharedPath_);
  if (!sharedTime)
    return Fail(Error("resetEngine read shared file info failed. " + sharedTime.error().Text()));
  auto sharedItems = ReadMaterialFile(sharedPath_, "shared");
  if (!sharedItems) return Fail(sharedItems.error());
  KeyChain shared = MakeChain(std::move(*sharedItems), nullptr);
  if (auto st = ResetSharedKeys(shared, root); !st) return Fail(Error("resetEngine " + st.error().Text()));

  // The engine's state is replaced only here, after both chains were built; any earlier failure
  // leaves the old chains and times in place.
  rootTimestamp_ = *rootTime;
  sharedTimestamp_ = *sharedTime;
  rootChain_ = std::move(root);
  sharedChain_ = std::move(shared);
  return Ok();
}

Status Engine::Refresh() {
  auto rootTime = FileTime(rootPath_);
  auto sharedTime = FileTime(sharedPath_);
  if (!rootTime || !sharedTime) return Ok();  // go on with the chains held
  // A reload happens when either file is newer than at the last load, or when any item lacks a
  // key. The latter holds after any earlier Encrypt or Decrypt, since each ends with ClearKey.
  bool need = Later(*rootTime, rootTimestamp_) || Later(*sharedTime, sharedTimestamp_);
  for (const auto* chain : {&rootChain_, &sharedChain_})
    for (const auto& item : chain->items) need = need || !item.key;
  if (!need) return Ok();
  return ResetEngine();
}

// Drops every cached key in both chains; the records stay, so keys can be derived again from them.
void Engine::ClearKey() {
  for (auto* chain : {&rootChain_, &sharedChain_})
    for (auto& item : chain->items) item.key.reset();
}

Result<std::string> Engine::Encrypt(int /*unused*/, std::string_view plain) {
  std::lock_guard lock(mu_);
  // Forget is declared after the lock, so it is destroyed first and ClearKey runs while mu_ is
  // still held, on every return path including failures.
  struct Forget {
    Engine* e;
    ~Forget() { e->ClearKey(); }
  } forget{this};
  if (auto st = Refresh(); !st) return Fail(st.error());
  KeyChainItem* newest = nullptr;
  // The highest ID wins; among equal IDs the first in file order is kept, because the comparison
  // is strict.
  for (auto& item : sharedChain_.items)
    if (newest == nullptr || item.material.ID > newest->material.ID) newest = &item;
  if (newest == nullptr) return Fail("Encrypt create cipher failed. KeyChain has no key");
  // A fresh random IV for each call, carried in the cipher text's header.
  std::array<std::uint8_t, kIvLen> iv{};
  if (auto st = RandomBytes(iv); !st)
    return Fail(Error("Encrypt create rand IV failed. " + st.error().Text()));
  // Shared records in memory are plain after ResetSharedKeys, so no mask is needed here.
  auto key = ItemKey(*newest, nullptr);
  if (!key) return Fail(Error("Encrypt create cipher failed. " + key.error().Text()));
  auto out = EncryptRaw(
      newest->material.ID, (*key)->span(), iv,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
  if (!out) return Fail(Error("Encrypt create cipher failed. " + out.error().Text()));
  return HexUpper(*out);
}

Result<std::string> Engine::Decrypt(int /*unused*/, std::string_view cipherText) {
  std::lock_guard lock(mu_);
  struct Forget {
    Engine* e;
    ~Forget() { e->ClearKey(); }
  } forget{this};
  if (auto st = Refresh(); !st) return Fail(st.error());
  // The key ID in the cipher text picks the shared record; a text made under a key no longer in
  // the shared file fails with the key error.
  auto plain = DecryptWithChain(sharedChain_, cipherText);
  if (!plain) return Fail(plain.error());
  return plain->ToString();
}

std::vector<std::uint32_t> Engine::SharedIds() const {
  // IDs are read under the lock, so a reload running at the same time is not seen half done.
  std::lock_guard lock(mu_);
  std::vector<std::uint32_t> ids;
  for (const auto& item : sharedChain_.items) ids.push_back(item.material.ID);
  return ids;
}

}  // namespace ormel::aesutil
