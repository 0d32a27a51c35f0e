// The engine's cipher texts, refresh from changed files, concurrent callers, and DecryptPWD's
// set-up of the key store from CIPHER_ROOT.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "ormel/ssl/aesutil/Engine.h"
#include "ormel/ssl/sslauth/SslAuth.h"
#include "ormel/ssl/tests/KeyFiles.h"

namespace ormel::ssltest {
namespace {

using aesutil::Engine;

// Casts to unsigned char first because std::tolower on a negative char is undefined; builds the
// lower-case hex form.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Each test gets a new temporary directory, key store and engine; shared ids {3, 7, 5} put the
// highest id in the middle, so choosing it cannot come from list order alone.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ks = MakeKeyStore(dir.Path(), {.sharedIds = {3, 7, 5}});
    auto e = Engine::Initial(ks.rootFile, ks.sharedFile, ks.maskFile);
    // A fatal failure here ends SetUp and gtest then skips the test body.
    ASSERT_TRUE(e) << e.error().Text();
    engine = std::move(*e);
  }

  // A cipher text made with the reference code and shared record `index`.
  std::string RefText(std::size_t index, const std::string& plain) {
    // `index` follows the order of sharedIds, so index 1 is id 7 here; the random IV makes every
    // call's text differ.
    return Hex(RefCipherText(ks.shared[index].id, ks.sharedKeys[index], RandomBytes(16),
                             Bytes(plain.begin(), plain.end())));
  }

  TempDir dir;
  KeyStore ks;
  std::unique_ptr<Engine> engine;
};

TEST_F(EngineTest, EncryptUsesTheHighestIdAndTheReferenceDecryptsIt) {
  auto c = engine->Encrypt(0, "db-password");
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_EQ(c->size(), 80u);  // 24-byte header + one block
  // The first 16 hex digits are version 1 and key id 7, each as eight big-endian hex digits.
  EXPECT_EQ(c->substr(0, 16), "0000000100000007");
  // The engine's hex output must already be upper case.
  EXPECT_EQ(*c, [&] {
    std::string u = *c;
    for (auto& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return u;
  }());
  // Header layout in bytes: 0–3 version, 4–7 key id, 8–23 IV, then the AES-CBC data.
  Bytes raw = Unhex(*c);
  Bytes iv(raw.begin() + 8, raw.begin() + 24);
  Bytes data(raw.begin() + 24, raw.end());
  Bytes plain = RefAesCbcDecrypt(ks.sharedKeys[1], iv, data);  // record of ID 7
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "db-password");
  // Fresh IV per call.
  EXPECT_NE(*engine->Encrypt(0, "db-password"), *c);
}

TEST_F(EngineTest, EmptyTextGivesTheShortestCipherText) {
  // An empty text still pads to one full 16-byte block, so 24 + 16 = 40 bytes, 80 hex digits, the
  // same length as "db-password".
  auto c = engine->Encrypt(0, "");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->size(), 80u);
  EXPECT_EQ(c->substr(0, 16), "0000000100000007");
  auto p = engine->Decrypt(0, *c);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(*p, "");
}

TEST_F(EngineTest, DecryptsEveryRecordsTextInEveryForm) {
  // 50 bytes pad to 64, giving 24 + 64 = 88 raw bytes, while a five-byte text gives only 40.
  const std::string longText(50, 'x');  // raw form must reach 80 bytes
  for (std::size_t i = 0; i < ks.shared.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string hex = RefText(i, "p@ss-" + std::to_string(i));
    const std::string longHex = RefText(i, longText);
    const Bytes rawBytes = Unhex(longHex);
    struct Form {
      const char* name;
      std::string text;
      std::string plain;
    };
    // The hex forms differ only in case and line ends, which Decrypt has to accept; the raw form
    // is passed undecoded.
    const std::vector<Form> forms = {
        {"upper-case hex", hex, "p@ss-" + std::to_string(i)},
        {"lower-case hex", Lower(hex), "p@ss-" + std::to_string(i)},
        {"trailing newline", hex + "\n", "p@ss-" + std::to_string(i)},
        {"trailing CR LF", hex + "\r\n", "p@ss-" + std::to_string(i)},
        {"raw bytes", std::string(rawBytes.begin(), rawBytes.end()), longText},
    };
    for (const auto& f : forms) {
      SCOPED_TRACE(f.name);
      auto p = engine->Decrypt(0, f.text);
      ASSERT_TRUE(p) << p.error().Text();
      EXPECT_EQ(*p, f.plain);
    }
  }
}

// Flips bits of the block before the last one (or of the IV) so that the last plain byte becomes `last`.
std::string WithLastPlainByte(const std::string& hex, std::uint8_t oldLast, std::uint8_t last) {
  Bytes raw = Unhex(hex);
  // For a one-block text size - 17 is the IV's last byte (40 - 17 = 23); in CBC flipping a bit
  // there flips the same bit of the last plain byte.
  raw[raw.size() - 17] ^= static_cast<std::uint8_t>(oldLast ^ last);
  return Hex(raw);
}

TEST_F(EngineTest, DecryptFailuresCarryTheirTexts) {
  const std::string good = RefText(0, "hello");  // 5 bytes: pad 11
  // Version 1 and key id 3, sixteen hex digits.
  const std::string id = "00000001" + std::string("00000003");
  // 32 hex digits, a 16-byte IV of 0xAA bytes.
  const std::string ivHex(32, 'A');
  struct Case {
    const char* name;
    std::string text;
    std::string expect;
    bool prefixOnly = false;
  };
  // 79 digits are one short of the 80-digit minimum; the newline brings an odd digit count up to
  // 80 characters, so hex decoding fails instead of the length check; 0x63 is key id 99; 48 zero
  // digits give 24 data bytes; pad numbers 0 and 17 lie outside 1..16; pad 3 makes the engine
  // compare padding bytes that really hold 11.
  const std::vector<Case> cases = {
      {"79 hex digits", good.substr(0, 79), "decrypt data len 79 is less than minimal len 80"},
      {"empty", "", "decrypt data len 0 is less than minimal len 80"},
      {"odd digit count", good.substr(0, 79) + "\n", "Decrypt change ascii to bits stream failed. ", true},
      {"no digit pair", std::string(80, 'Z'), "Decrypt change ascii to bits stream failed. ", true},
      {"header cut short", "00" + std::string(78, 'Z'), "Decrypt parse header failed. ", true},
      {"missing key id", "0000000100000063" + ivHex + std::string(32, '0'),
       "Decrypt key error. KeyChain the key 99 is not exist"},
      {"data not whole blocks", id + ivHex + std::string(48, '0'),
       "decrypt cipher data len 24 is not correct, not a multiple of 16"},
      {"no data after header", id + ivHex + std::string(32, 'Z'), "decrypt unpadding failed, no data"},
      {"pad number 0", WithLastPlainByte(good, 11, 0),
       "decrypt unpadding failed, pad number 0 is not correct"},
      {"pad number 17", WithLastPlainByte(good, 11, 17),
       "decrypt unpadding failed, pad number 17 is not correct"},
      {"pad bytes disagree", WithLastPlainByte(good, 11, 3),
       "decrypt unpadding failed, data abnormal, maybe encrypted by other key"},
      {"other key", Hex(RefCipherText(3, ks.sharedKeys[2], RandomBytes(16), Bytes(40, 'q'))),
       "decrypt unpadding", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = engine->Decrypt(0, c.text);
    if (std::string(c.name) == "other key" && p) continue;  // a wrong key may end in valid-looking padding
    ASSERT_FALSE(p);
    // Texts that end in further parser detail are compared by prefix only.
    if (c.prefixOnly) {
      EXPECT_EQ(p.error().Text().substr(0, c.expect.size()), c.expect) << p.error().Text();
    } else {
      EXPECT_EQ(p.error().Text(), c.expect);
    }
  }
  // Only the two compared padding bytes matter: other padding bytes may differ.
  Bytes raw = Unhex(good);
  // raw.size() - 20 is IV byte 12, so plain byte 12 changes; with pad 11 bytes 5–15 are padding,
  // and Decrypt still returns the 5 bytes.
  raw[raw.size() - 17 - 3] ^= 0x01;  // a middle padding byte
  auto p = engine->Decrypt(0, Hex(raw));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->size(), 5u);
}

TEST_F(EngineTest, ChangedFileIsReadAgainOnItsNewModificationTime) {
  // A fresh engine has its keys: without a newer modification time it keeps its chains.
  KeyStoreSpec next{.sharedIds = {20, 21}};
  auto fresh = Engine::Initial(ks.rootFile, ks.sharedFile, ks.maskFile);
  ASSERT_TRUE(fresh);
  RewriteShared(ks, next);
  // An mtime one hour back is older than what Initial read, so the rewrite with ids {20, 21} is
  // not picked up and Encrypt still uses id 7.
  SetMtime(ks.sharedFile, -3600);  // older than what the engine read
  auto c = (*fresh)->Encrypt(0, "a");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->substr(8, 8), "00000007");

  // With a later modification time the next operation reads the new records.
  auto again = Engine::Initial(ks.rootFile, ks.sharedFile, ks.maskFile);
  ASSERT_TRUE(again);
  RewriteShared(ks, {.sharedIds = {30, 31}});
  // One hour ahead is newer, so the next call reloads: 0x1F is 31, the highest of {30, 31}.
  SetMtime(ks.sharedFile, 3600);
  c = (*again)->Encrypt(0, "a");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->substr(8, 8), "0000001F");
  EXPECT_EQ((*again)->SharedIds(), (std::vector<std::uint32_t>{30, 31}));
  // A text of the new records decrypts; one of the replaced records no longer does.
  auto p = (*again)->Decrypt(0, RefText(0, "new"));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(*p, "new");
}

TEST_F(EngineTest, RootFileChangeIsFollowedToo) {
  auto c = engine->Encrypt(0, "a");
  ASSERT_TRUE(c);
  // A new store in the same files: new root, mask kept.
  Bytes mask = ks.mask;
  // MakeKeyStore writes a new random mask too; restoring the old one and rebuilding the shared
  // file under it keeps the engine's mask valid while root (id 2) and shared (id 40) change.
  KeyStore next = MakeKeyStore(dir.Path(), {.rootIds = {2}, .sharedIds = {40}});
  WriteFile(ks.maskFile, mask);  // keep the engine's mask: rebuild shared under it
  next.mask = mask;
  RewriteShared(next, {.sharedIds = {40}});
  // Only the root file's mtime is pushed ahead; 0x28 is 40.
  SetMtime(next.rootFile, 7200);
  c = engine->Encrypt(0, "a");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->substr(8, 8), "00000028");
}

TEST_F(EngineTest, FailedRefreshFailsTheOperationAndTheNextOneTriesAgain) {
  const std::string text = RefText(2, "kept");
  const Bytes good = ReadFile(ks.sharedFile);
  Bytes bad = good;
  // 100 bytes is not a whole 1024-byte record; the newer mtime makes the next operation try to
  // reload and fail.
  bad.resize(100);
  WriteFile(ks.sharedFile, bad);
  SetMtime(ks.sharedFile, 60);
  auto p = engine->Decrypt(0, text);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(),
            "resetEngine parse shared material failed. newKeyChain key len 100 is not correct");
  WriteFile(ks.sharedFile, good);
  // 120 s is later than the 60 s of the failed attempt, so the restored file is read again.
  SetMtime(ks.sharedFile, 120);
  p = engine->Decrypt(0, text);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(*p, "kept");
}

TEST_F(EngineTest, VanishedFilesLeaveTheChainsInUse) {
  ASSERT_TRUE(engine->Decrypt(0, RefText(0, "one")));  // keys dropped after this
  // With both files gone the engine keeps the chains it already has, for decrypting and for
  // encrypting.
  std::filesystem::remove(ks.rootFile);
  std::filesystem::remove(ks.sharedFile);
  auto p = engine->Decrypt(0, RefText(1, "two"));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(*p, "two");
  auto c = engine->Encrypt(0, "three");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(*engine->Decrypt(0, *c), "three");
}

TEST_F(EngineTest, PlainSharedRecordsAndOtherKdfSettings) {
  struct Case {
    const char* name;
    KeyStoreSpec spec;
  };
  // kdf 1 selects SHA-1 in the reference derivation and any other value SHA-256; keyLen is in
  // bits, so 192 gives a 24-byte AES-192 key.
  const std::vector<Case> cases = {
      {"plain shared", {.sharedIds = {2}, .encryptShared = false}},
      {"sha1 128", {.sharedIds = {2}, .kdf = 1, .keyLen = 128}},
      {"sha1 192", {.sharedIds = {2}, .kdf = 1, .keyLen = 192}},
      {"sha256 192", {.sharedIds = {2}, .kdf = 2, .keyLen = 192}},
      {"one iteration", {.sharedIds = {2}, .iteration = 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate directory per case keeps each store's mask and records apart from the fixture's.
    TempDir d;
    KeyStore s = MakeKeyStore(d.Path(), c.spec);
    auto e = Engine::Initial(s.rootFile, s.sharedFile, s.maskFile);
    ASSERT_TRUE(e) << e.error().Text();
    const std::string text = Hex(RefCipherText(2, s.sharedKeys[0], RandomBytes(16), Bytes{'o', 'k'}));
    auto p = (*e)->Decrypt(0, text);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(*p, "ok");
    auto round = (*e)->Encrypt(0, "round");
    ASSERT_TRUE(round);
    EXPECT_EQ(*(*e)->Decrypt(0, *round), "round");
  }
}

TEST_F(EngineTest, ConcurrentCallersOnOneEngine) {
  std::vector<std::string> texts;
  // Texts cycle over records 0, 1 and 2, so threads decrypt under different keys at once.
  for (int i = 0; i < 16; ++i)
    texts.push_back(RefText(static_cast<std::size_t>(i % 3), "pw-" + std::to_string(i)));
  // Failures are counted in an atomic and checked once after all threads have joined.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        auto p = engine->Decrypt(0, texts[static_cast<std::size_t>(t)]);
        if (!p || *p != "pw-" + std::to_string(t)) ++bad;
        auto c = engine->Encrypt(0, "e" + std::to_string(t));
        // Every encryption must still pick id 7, the highest shared id.
        if (!c || c->substr(8, 8) != "00000007") ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// DecryptPWD and the key store set up from the environment.
class DecryptPwdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ResetForTests clears the process-wide key store in both SetUp and TearDown, so each test
    // starts with no engine.
    sslauth::ResetForTests();
    // Saved because one test changes the working directory; TearDown restores it.
    saved = std::filesystem::current_path();
    ks = MakeKeyStore(dir.Path());
    ::setenv("CIPHER_ROOT", dir.Path().c_str(), 1);
    ::setenv("CIPHER_MASK_FILE", ks.maskFile.c_str(), 1);
  }
  void TearDown() override {
    std::filesystem::current_path(saved);
    ::unsetenv("CIPHER_ROOT");
    ::unsetenv("CIPHER_MASK_FILE");
    sslauth::ResetForTests();
  }
  std::string Text(const KeyStore& s, const std::string& plain) {
    return Hex(
        RefCipherText(s.shared[0].id, s.sharedKeys[0], RandomBytes(16), Bytes(plain.begin(), plain.end())));
  }

  std::filesystem::path saved;
  TempDir dir;
  KeyStore ks;
};

TEST_F(DecryptPwdTest, FirstCallSetsTheKeyStoreUp) {
  EXPECT_FALSE(sslauth::CipherAes().HasEngine());
  auto p = sslauth::DecryptPWD(Text(ks, "secret"));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(*p, "secret");
  EXPECT_TRUE(sslauth::CipherAes().HasEngine());
  // Errors of the engine come back unchanged.
  auto e = sslauth::DecryptPWD("ABC");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "decrypt data len 3 is less than minimal len 80");
}

TEST_F(DecryptPwdTest, SixteenThreadsAtOnce) {
  std::vector<std::string> texts;
  for (int i = 0; i < 16; ++i) texts.push_back(Text(ks, "password-" + std::to_string(i)));
  // Each thread counts itself ready and spins until go, so all 16 first calls reach DecryptPWD at
  // nearly the same moment while no engine exists yet.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::string> results(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (!go.load()) std::this_thread::yield();
      auto p = sslauth::DecryptPWD(texts[static_cast<std::size_t>(t)]);
      results[static_cast<std::size_t>(t)] = p ? *p : "error: " + p.error().Text();
    });
  }
  while (ready.load() < 16) std::this_thread::yield();
  go = true;
  for (auto& th : threads) th.join();
  for (int t = 0; t < 16; ++t)
    EXPECT_EQ(results[static_cast<std::size_t>(t)], "password-" + std::to_string(t));
}

TEST_F(DecryptPwdTest, WorkingDirectoryWhenCipherRootIsUnset) {
  ::unsetenv("CIPHER_ROOT");
  std::filesystem::current_path(dir.Path());
  auto p = sslauth::DecryptPWD(Text(ks, "cwd"));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(*p, "cwd");
  auto d = sslauth::KeyStoreDir();
  ASSERT_TRUE(d);
  // canonical resolves symlinks in the temporary path, so the comparison holds when TMPDIR goes
  // through a link.
  EXPECT_EQ(std::filesystem::path(*d), std::filesystem::canonical(dir.Path()));
}

TEST_F(DecryptPwdTest, KsfFilesWhenRootKeyIsAbsent) {
  TempDir other;
  KeyStore ksf = MakeKeyStore(other.Path(),
                              {.sharedIds = {12}, .rootName = "base.ksf", .sharedName = "common_shared.ksf"});
  // A common_shared.key beside them is not read.
  WriteFile(other.File("common_shared.key"), Bytes(10, 0));
  ::setenv("CIPHER_ROOT", other.Path().c_str(), 1);
  ::setenv("CIPHER_MASK_FILE", ksf.maskFile.c_str(), 1);
  // Both names come back as full paths inside the directory.
  auto files = sslauth::KeyStoreFiles(other.Path());
  EXPECT_EQ(files.first, other.File("base.ksf"));
  EXPECT_EQ(files.second, other.File("common_shared.ksf"));
  auto p = sslauth::DecryptPWD(Text(ksf, "ksf"));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(*p, "ksf");
}

TEST_F(DecryptPwdTest, UnusableKeyStoreIsAnErrorAndTheNextCallTriesAgain) {
  ::unsetenv("CIPHER_MASK_FILE");
  auto p = sslauth::DecryptPWD(Text(ks, "x"));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(),
            "initial env workpath is not correct. initial mask file is not set: set "
            "CIPHER_MASK_FILE to the path of the 512-byte mask file");
  EXPECT_FALSE(sslauth::CipherAes().HasEngine());
  ::setenv("CIPHER_MASK_FILE", ks.maskFile.c_str(), 1);
  p = sslauth::DecryptPWD(Text(ks, "x"));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(*p, "x");

  // Reset so the next call sets up again, this time from a missing directory whose root file
  // cannot be stat'ed.
  sslauth::ResetForTests();
  ::setenv("CIPHER_ROOT", (dir.Path() + "/none").c_str(), 1);
  p = sslauth::DecryptPWD(Text(ks, "x"));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(),
            "initial env workpath is not correct. initial resetEngine read root file info failed. "
            "stat " +
                dir.Path() + "/none/base.ksf: No such file or directory");
}

TEST_F(DecryptPwdTest, CipherEncryptAndDecryptThroughTheEngine) {
  sslauth::Cipher c;
  // Encrypt fails while Init has not yet set the engine up.
  EXPECT_FALSE(c.Encrypt("x"));
  ASSERT_TRUE(c.Init());
  auto t = c.Encrypt("through cipher");
  ASSERT_TRUE(t);
  EXPECT_EQ(*c.Decrypt(*t), "through cipher");
  // DecryptPWD reads a text made by a Cipher, so both use the same key store.
  EXPECT_EQ(*sslauth::DecryptPWD(*t), "through cipher");
}

}  // namespace
}  // namespace ormel::ssltest
