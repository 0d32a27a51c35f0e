// Key-material files: every record check, file lengths, root and shared key rules, and the
// mask file, each through Engine::Initial with the exact error text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "ormel/ssl/aesutil/Engine.h"
#include "ormel/ssl/tests/KeyFiles.h"

namespace ormel::ssltest {
namespace {

using aesutil::Engine;
using Record = std::array<std::uint8_t, 1024>;

// Writes v big-endian at off, so Put32(r, 52, 552) leaves bytes 52..55 as 00 00 02 28. The offsets
// the tests pass (4 id, 8 kdf, 12 iteration, 16 keylen, 52 material length) are the record fields.
// The checksum is left stale, so a caller that wants a field check, rather than the checksum
// check, to fire must call FixChecksum afterwards.
void Put32(Record& r, std::size_t off, std::uint32_t v) {
  r[off] = static_cast<std::uint8_t>(v >> 24);
  r[off + 1] = static_cast<std::uint8_t>(v >> 16);
  r[off + 2] = static_cast<std::uint8_t>(v >> 8);
  r[off + 3] = static_cast<std::uint8_t>(v);
}

// Each test starts from a fresh temporary directory holding a default store: root id 1, shared id
// 1, kdf 2, 1000 iterations, 256-bit keys and encrypted shared material. dir is declared before
// ks, so the directory exists before SetUp writes into it and is removed only after ks is gone.
class KeyMaterialTest : public ::testing::Test {
 protected:
  void SetUp() override { ks = MakeKeyStore(dir.Path()); }

  // The error of Initial over the store's files (empty when it succeeds).
  std::string InitialError() {
    // Initial reads root, shared and mask files in one call. Each layer prefixes its own text to
    // the error, joined with ". ", which is why the tests compare whole chains.
    auto e = Engine::Initial(ks.rootFile, ks.sharedFile, ks.maskFile);
    return e ? std::string() : e.error().Text();
  }

  // One valid plain root record with the given id and the store's own settings.
  Record RootRecord(std::uint32_t id) {
    // Copying the written record keeps its salt, settings and material, so only the id differs.
    // BuildRecord computes a matching checksum for the new id.
    Rec r = ks.root.front();
    r.id = id;
    return BuildRecord(r);
  }

  TempDir dir;
  KeyStore ks;
};

// tamper edits a copy of the good root record. fixChecksum picks the check a case aims at: true
// recomputes the checksum so that only the edited field can fail; false keeps the old checksum to
// test the checksum check itself or the order of the two checks.
struct RecordCase {
  const char* name;
  std::function<void(Record&)> tamper;
  bool fixChecksum;
  std::string expect;  // text after "newKeyChainItem key format error. "; empty: accepted
};

// The cases pin the accepted ranges. Version must be 1. kdf 0 and 3 are refused. keylen 64 and 512
// are refused. Material length 0, 513 and 864 are refused while 512 passes. Iteration above 20480
// is refused. For pairs of bad fields, the error names the one checked first.
TEST_F(KeyMaterialTest, EveryRecordFieldIsCheckedInOrderWithItsText) {
  const std::vector<RecordCase> cases = {
      {"version 0", [](Record& r) { r[0] = 0; }, true, "material version 0 is not supported"},
      {"version 2", [](Record& r) { r[0] = 2; }, true, "material version 2 is not supported"},
      {"id 0", [](Record& r) { Put32(r, 4, 0); }, true, "material id 0 is not supported"},
      {"kdf 0", [](Record& r) { Put32(r, 8, 0); }, true, "material kdf type 0 is not supported"},
      {"kdf 3", [](Record& r) { Put32(r, 8, 3); }, true, "material kdf type 3 is not supported"},
      {"keylen 64", [](Record& r) { Put32(r, 16, 64); }, true, "material keylen 64 is not supported"},
      {"keylen 512", [](Record& r) { Put32(r, 16, 512); }, true, "material keylen 512 is not supported"},
      {"material len 0", [](Record& r) { Put32(r, 52, 0); }, true, "material MaterialLen 0 is not correct"},
      {"material len 513", [](Record& r) { Put32(r, 52, 513); }, true,
       "material MaterialLen 513 is not correct"},
      {"material len 864", [](Record& r) { Put32(r, 52, 864); }, true,
       "material MaterialLen 864 is not correct"},
      {"iteration 20481", [](Record& r) { Put32(r, 12, 20481); }, true,
       "material iteration 20481 is too lager"},
      {"iteration max", [](Record& r) { Put32(r, 12, 0xFFFFFFFF); }, true,
       "material iteration 4294967295 is too lager"},
      {"checksum byte", [](Record& r) { r[1023] ^= 1; }, false, "material checksum error"},
      {"field changed, checksum kept", [](Record& r) { r[200] ^= 0x80; }, false, "material checksum error"},
      {"version checked before id",
       [](Record& r) {
         // Version 9 and id 0 are both invalid; only the version is reported.
         r[0] = 9;
         Put32(r, 4, 0);
       },
       true, "material version 9 is not supported"},
      {"id checked before kdf",
       [](Record& r) {
         // Both id 0 and kdf 7 are invalid; the id is reported, so id is checked before kdf.
         Put32(r, 4, 0);
         Put32(r, 8, 7);
       },
       true, "material id 0 is not supported"},
      {"iteration checked before checksum", [](Record& r) { Put32(r, 12, 30000); }, false,
       "material iteration 30000 is too lager"},
      {"unused fields are not checked",
       [](Record& r) {
         // These bytes are changed with the checksum refixed: the padding after the version,
         // several bytes between the flags and the material, and byte 991, which lies past the 512
         // declared material bytes. Initial accepts them, so only the checksum covers these
         // positions.
         r[1] = r[2] = r[3] = 0xFF;
         r[60] = 'x';
         r[85] = 1;
         r[100] = 2;
         r[120] = 3;
         r[1000 - 9] = 0xEE;
       },
       true, ""},
  };
  // The fixture wrote exactly one 1024-byte root record. Each case starts from a fresh copy, so
  // edits do not build up across cases. The shared file is never touched here, so every failure
  // comes from the root record.
  const Bytes good = ReadFile(ks.rootFile);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    std::copy(good.begin(), good.begin() + 1024, r.begin());
    c.tamper(r);
    // Without this, the stale checksum would fail first and hide the field error the case expects.
    if (c.fixChecksum) FixChecksum(r);
    WriteFile(ks.rootFile, Concat({r}));
    if (c.expect.empty()) {
      EXPECT_EQ(InitialError(), "");
    } else {
      EXPECT_EQ(InitialError(),
                "initial resetEngine parse root material failed. newKeyChain create item failed. "
                "newKeyChainItem key format error. " +
                    c.expect);
    }
  }
}

// The limit is inclusive: 20480 opens and 20481 is refused.
TEST_F(KeyMaterialTest, IterationLimitIsInclusive) {
  // Rewrites every file of the store in the same directory with 20480 iterations, so the shared
  // material is encrypted under a root key derived at that count.
  ks = MakeKeyStore(dir.Path(), {.iteration = 20480});
  EXPECT_EQ(InitialError(), "");
  // The record keeps the store's material and salt; only the iteration field moves past the limit.
  Rec r = ks.root.front();
  r.iteration = 20481;
  WriteFile(ks.rootFile, Concat({BuildRecord(r)}));
  EXPECT_EQ(InitialError(),
            "initial resetEngine parse root material failed. newKeyChain create item failed. "
            "newKeyChainItem key format error. material iteration 20481 is too lager");
}

// An iteration count of 0 passes the record checks. The key it derives must equal a reference
// derivation at count 1. NewMaterial parses a single record, and WorkKey derives its key without a
// mask.
TEST_F(KeyMaterialTest, IterationCountZeroDerivesLikeOne) {
  Rec r = ks.root.front();
  r.iteration = 0;
  r.material = RandomBytes(512);
  const auto record = BuildRecord(r);
  auto item = aesutil::NewMaterial(std::span<const std::uint8_t, 1024>(record));
  ASSERT_TRUE(item) << item.error().Text();
  auto key = aesutil::WorkKey(*item);
  ASSERT_TRUE(key) << key.error().Text();
  Rec one = r;
  one.iteration = 1;
  // An empty mask makes RefKey use the material bytes as written, matching the unmasked derivation
  // above.
  EXPECT_EQ(Bytes(key->data(), key->data() + key->size()), RefKey(one, {}));
}

TEST_F(KeyMaterialTest, FileLengthsAndRecordCounts) {
  const Record one = RootRecord(1);
  struct Case {
    const char* name;
    Bytes bytes;
    std::string expect;
  };
  std::vector<Record> sixteen, seventeen;
  // Ids 1..16 go to sixteen and id 17 to seventeen. The insert on the next line then puts 1..16 in
  // front, so seventeen holds ids 1..17 in order.
  for (std::uint32_t i = 1; i <= 17; ++i) (i <= 16 ? sixteen : seventeen).push_back(RootRecord(i));
  seventeen.insert(seventeen.begin(), sixteen.begin(), sixteen.end());
  // A record cut to 1000 bytes.
  Bytes short1000(one.begin(), one.begin() + 1000);
  Bytes long1025 = Concat({one});
  long1025.push_back(0);
  const std::vector<Case> cases = {
      {"empty", {}, "newKeyChain key len 0 is not correct"},
      {"1000 bytes", short1000, "newKeyChain key len 1000 is not correct"},
      {"1025 bytes", long1025, "newKeyChain key len 1025 is not correct"},
      {"two records", Concat({one, RootRecord(2)}), ""},
      {"16 records", Concat(sixteen), ""},
      {"17 records", Concat(seventeen), "newKeyChain key item 17 is larger than max value"},
      // Files longer than any usable one are judged by their whole length.
      {"20 KiB and a byte", Bytes(20 * 1024 + 1, 1), "newKeyChain key len 20481 is not correct"},
      {"100 records", Bytes(100 * 1024, 1), "newKeyChain key item 100 is larger than max value"},
      {"1 MiB and 10 bytes", Bytes((1 << 20) + 10, 1), "newKeyChain key len 1048586 is not correct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(ks.rootFile, c.bytes);
    // Two and sixteen valid root records open, since the fixture's shared file only needs root id
    // 1.
    EXPECT_EQ(InitialError(),
              c.expect.empty() ? "" : "initial resetEngine parse root material failed. " + c.expect);
  }
}

TEST_F(KeyMaterialTest, SecondRecordOfAFileIsCheckedToo) {
  // The second record has keylen 100 and a matching checksum, while the first is valid; the error
  // shows that records after the first are validated as well.
  Record bad = RootRecord(2);
  Put32(bad, 16, 100);
  FixChecksum(bad);
  WriteFile(ks.rootFile, Concat({RootRecord(1), bad}));
  EXPECT_EQ(InitialError(),
            "initial resetEngine parse root material failed. newKeyChain create item failed. "
            "newKeyChainItem key format error. material keylen 100 is not supported");
}

TEST_F(KeyMaterialTest, SharedFileHasTheSameChecksUnderItsOwnName) {
  Bytes shared = ReadFile(ks.sharedFile);
  // The checksum is not fixed, yet the version error is reported, because the version is checked
  // before the checksum.
  shared[0] = 3;
  WriteFile(ks.sharedFile, shared);
  EXPECT_EQ(InitialError(),
            "initial resetEngine parse shared material failed. newKeyChain create item failed. "
            "newKeyChainItem key format error. material version 3 is not supported");
  // The shared file held one 1024-byte record. Resizing pads it with zero bytes to 2047, which is
  // not a multiple of 1024.
  shared.resize(2047);
  WriteFile(ks.sharedFile, shared);
  EXPECT_EQ(InitialError(),
            "initial resetEngine parse shared material failed. newKeyChain key len 2047 is not correct");
}

// Both root records pass the format checks, so these errors come from the later root-key step, not
// from parsing.
TEST_F(KeyMaterialTest, RootKeyRules) {
  Rec enc = ks.root.front();
  enc.isEncrypt = 1;
  WriteFile(ks.rootFile, Concat({BuildRecord(enc)}));
  EXPECT_EQ(InitialError(),
            "initial resetEngine KeyChain reset root key failed. KeyChainItem root key material can't be "
            "encrypted");

  // Longer than the mask: refused rather than combined with bytes beyond the mask.
  Rec longer = ks.root.front();
  // 552 passes the format checks, being the length an encrypted shared record carries. A root key,
  // though, must match the 512-byte mask exactly.
  longer.materialLen = 552;
  // Keeps the 512 original bytes and appends 40 bytes of 0x5A.
  longer.material.resize(552, 0x5A);
  WriteFile(ks.rootFile, Concat({BuildRecord(longer)}));
  EXPECT_EQ(InitialError(),
            "initial resetEngine KeyChain reset root key failed. KeyChainItem root key material len "
            "552 is not correct, must be 512");
}

// Only the root file is rewritten. The shared record is still encrypted under root id 1, and its
// cipher header names that id, which no longer exists.
TEST_F(KeyMaterialTest, SharedMaterialNeedsItsRootKey) {
  // The shared material names root key 1; a root file holding only key 5 cannot open it.
  WriteFile(ks.rootFile, Concat({RootRecord(5)}));
  EXPECT_EQ(InitialError(),
            "initial resetEngine KeyChain reset key failed. KeyChainItem resetKey decrypt error. "
            "material Decrypt key error. KeyChain the key 1 is not exist");
}

// Rebuilds the store with root ids 3 and 9, two records of 1024 bytes each. The one shared record,
// id 4, is encrypted under id 9. SharedIds lists the loaded shared ids.
TEST_F(KeyMaterialTest, TwoRootRecordsBothServe) {
  // Shared material encrypted under the second root record of a 2048-byte root file.
  KeyStore two = MakeKeyStore(dir.Path(), {.rootIds = {3, 9}, .sharedIds = {4}});
  EXPECT_EQ(ReadFile(two.rootFile).size(), 2048u);
  auto e = Engine::Initial(two.rootFile, two.sharedFile, two.maskFile);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ((*e)->SharedIds(), std::vector<std::uint32_t>{4});
}

// The root file is renamed rather than deleted so that it can be restored, letting the second
// check get past the root step to the shared file. The text carries the stat path and the strerror
// text of ENOENT.
TEST_F(KeyMaterialTest, MissingFilesNameTheStepAndThePath) {
  const std::string root = ks.rootFile;
  std::rename(root.c_str(), (root + ".gone").c_str());
  EXPECT_EQ(InitialError(),
            "initial resetEngine read root file info failed. stat " + root + ": No such file or directory");
  std::rename((root + ".gone").c_str(), root.c_str());
  const std::string shared = ks.sharedFile;
  std::remove(shared.c_str());
  EXPECT_EQ(InitialError(), "initial resetEngine read shared file info failed. stat " + shared +
                                ": No such file or directory");
}

// The chmod calls change the one real mask file, and the change lasts into later cases. The order
// therefore matters: the refused modes come first, and 0400 runs last. An empty path means no mask
// is set. Both 511 and 513 bytes are refused, so the mask must be exactly 512 bytes. The mode is
// printed in octal.
TEST_F(KeyMaterialTest, MaskFileMustBePresentWholeAndPrivate) {
  struct Case {
    const char* name;
    std::function<std::string()> prepare;  // returns the mask path to use
    std::string expect;                    // expected error after "initial "
  };
  const std::string mask = ks.maskFile;
  const std::vector<Case> cases = {
      {"not set", [] { return std::string(); },
       "mask file is not set: set CIPHER_MASK_FILE to the path of the 512-byte mask file"},
      {"missing", [&] { return dir.File("nomask"); },
       "mask file " + dir.File("nomask") + " cannot be opened: No such file or directory"},
      {"short",
       [&] {
         WriteFile(dir.File("short"), RandomBytes(511));
         return dir.File("short");
       },
       "mask file " + dir.File("short") + " holds 511 bytes, expected 512"},
      {"long",
       [&] {
         WriteFile(dir.File("long"), RandomBytes(513));
         return dir.File("long");
       },
       "mask file " + dir.File("long") + " holds 513 bytes, expected 512"},
      {"world readable",
       [&] {
         ::chmod(mask.c_str(), 0604);
         return mask;
       },
       "mask file " + mask + " may be read by group or others (mode 0604); allow its owner only (chmod 600)"},
      {"group readable",
       [&] {
         ::chmod(mask.c_str(), 0640);
         return mask;
       },
       "mask file " + mask + " may be read by group or others (mode 0640); allow its owner only (chmod 600)"},
      {"directory", [&] { return dir.Path(); }, "mask file " + dir.Path() + " is not a regular file"},
      {"owner only",
       [&] {
         ::chmod(mask.c_str(), 0400);
         return mask;
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // prepare runs first, so its file writes and chmod take effect before Initial reads the mask.
    const std::string path = c.prepare();
    auto e = Engine::Initial(ks.rootFile, ks.sharedFile, path);
    if (c.expect.empty()) {
      EXPECT_TRUE(e) << e.error().Text();
    } else {
      // error() is only valid on a failed result, so an unexpected success ends the test here.
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().Text(), "initial " + c.expect);
    }
  }
}

TEST_F(KeyMaterialTest, WrongMaskGivesOtherRootKeys) {
  // Another mask derives another root key, so the shared material does not open (or opens to
  // other bytes): with an all-zero mask the engine never equals the right one.
  const std::string zero = dir.File("zero.mask");
  WriteFile(zero, Bytes(512, 0));
  auto right = Engine::Initial(ks.rootFile, ks.sharedFile, ks.maskFile);
  ASSERT_TRUE(right);
  auto cipher = (*right)->Encrypt(0, "secret");
  ASSERT_TRUE(cipher);
  auto wrong = Engine::Initial(ks.rootFile, ks.sharedFile, zero);
  // Either outcome passes. If the wrong root key fails to open the shared material, Initial fails
  // at that decryption. If CBC unpadding with the wrong key happens to succeed, the engine opens
  // but must not give back "secret".
  if (wrong) {
    auto plain = (*wrong)->Decrypt(0, *cipher);
    EXPECT_TRUE(!plain || *plain != "secret");
  } else {
    EXPECT_NE(wrong.error().Text().find("KeyChainItem resetKey decrypt error. material decrypt"),
              std::string::npos)
        << wrong.error().Text();
  }
}

}  // namespace
}  // namespace ormel::ssltest
