// The keymat program: files it writes are read by the key store, texts it encrypts are
// decrypted by DecryptPWD, and it refuses what it should.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ormel/ssl/aesutil/Engine.h"
#include "ormel/ssl/sslauth/SslAuth.h"
#include "ormel/ssl/tests/KeyFiles.h"

namespace ormel::ssltest {
namespace {

// Reads a big-endian 32-bit value, the reverse of Put32: bytes 00 00 00 0C give 12.
std::uint32_t Get32(const Bytes& b, std::size_t off) {
  return (std::uint32_t{b[off]} << 24) | (std::uint32_t{b[off + 1]} << 16) |
         (std::uint32_t{b[off + 2]} << 8) | b[off + 3];
}

// The stat result is not checked: on failure st stays zeroed and Mode returns 0. Masking with
// 07777 drops the file-type bits, so a mode compares directly with 0600.
unsigned Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class KeymatTest : public ::testing::Test {
 protected:
  // keymat is looked up under PLATFORM_BUILD_DIR, and the test stops at once if that variable is
  // unset or the binary is missing. ResetForTests runs and CIPHER_MASK_FILE and CIPHER_ROOT are
  // removed both here and in TearDown, so variables one test sets never reach the next.
  void SetUp() override {
    const char* build = std::getenv("PLATFORM_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    keymat = std::string(build) + "/ormel/ssl/keymat";
    ASSERT_TRUE(std::filesystem::exists(keymat)) << keymat;
    sslauth::ResetForTests();
    ::unsetenv("CIPHER_MASK_FILE");
    ::unsetenv("CIPHER_ROOT");
  }
  void TearDown() override {
    ::unsetenv("CIPHER_MASK_FILE");
    ::unsetenv("CIPHER_ROOT");
    sslauth::ResetForTests();
  }
  // Runs keymat with the arguments (a shell fragment); returns the exit status.
  int Keymat(const std::string& args, std::string* out = nullptr, const std::string& input = "") {
    std::string cmd = keymat + " " + args;
    if (!input.empty()) cmd = "printf '" + input + "' | " + cmd;
    return RunCommand(cmd, out);
  }

  TempDir dir;
  std::string keymat;
};

TEST_F(KeymatTest, SetupThenEncryptedTextsDecryptThroughDecryptPwd) {
  std::string out;
  // setup creates the store directory with mask.bin, root.key and common_shared.key, each written
  // with mode 0600.
  ASSERT_EQ(Keymat("setup " + dir.File("store") + " --iterations 2000", &out), 0) << out;
  const std::string mask = dir.File("store/mask.bin");
  EXPECT_EQ(ReadFile(mask).size(), 512u);
  for (const auto& f : {mask, dir.File("store/root.key"), dir.File("store/common_shared.key")})
    EXPECT_EQ(Mode(f), 0600u) << f;
  EXPECT_EQ(ReadFile(dir.File("store/root.key")).size(), 1024u);
  // setup prints the mask path as a CIPHER_MASK_FILE= assignment.
  EXPECT_NE(out.find("CIPHER_MASK_FILE=" + mask), std::string::npos) << out;

  ASSERT_EQ(Keymat("check --dir " + dir.File("store") + " --mask " + mask, &out), 0) << out;
  EXPECT_NE(out.find("key store ok"), std::string::npos) << out;

  ::setenv("CIPHER_ROOT", dir.File("store").c_str(), 1);
  ::setenv("CIPHER_MASK_FILE", mask.c_str(), 1);
  // Standard input, one final newline dropped.
  ASSERT_EQ(Keymat("encrypt", &out, "db pass word\\n"), 0) << out;
  ASSERT_EQ(out.back(), '\n');
  const std::string cipher = out.substr(0, out.size() - 1);
  // 80 hex digits are 40 bytes: an 8-byte header (version, id), a 16-byte IV, and the 12-byte text
  // padded to one 16-byte block.
  EXPECT_EQ(cipher.size(), 80u);
  EXPECT_EQ(cipher.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  auto plain = sslauth::DecryptPWD(cipher);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, "db pass word");

  // --in / --out: the form of "cert_pwd".
  WriteFile(dir.File("pw.txt"), Bytes{'k', 'e', 'y', '!'});
  // With --in and --out, the text comes from the file ("key!", no newline) and the hex cipher text
  // goes to the file, with mode 0600 checked next.
  ASSERT_EQ(Keymat("encrypt --in " + dir.File("pw.txt") + " --out " + dir.File("cert_pwd"), &out), 0) << out;
  EXPECT_EQ(Mode(dir.File("cert_pwd")), 0600u);
  const Bytes stored = ReadFile(dir.File("cert_pwd"));
  plain = sslauth::DecryptPWD(std::string(stored.begin(), stored.end()));
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, "key!");
}

// The root file gets ids 10, 11 and 12 with kdf 1, 1500 iterations and 192-bit keys. The encrypted
// shared file gets ids 20 and 21 with 128-bit keys. --plain writes id 7 with no mask given.
TEST_F(KeymatTest, RecordsCarryTheChosenSettings) {
  const std::string mask = dir.File("m"), root = dir.File("r"), shared = dir.File("s"),
                    plainShared = dir.File("p");
  std::string out;
  ASSERT_EQ(Keymat("mask " + mask, &out), 0) << out;
  ASSERT_EQ(Keymat("root " + root + " --count 3 --first-id 10 --kdf 1 --iterations 1500 --keylen 192", &out),
            0)
      << out;
  ASSERT_EQ(Keymat("shared " + shared + " --root " + root + " --mask " + mask +
                       " --count 2 --first-id 20 --keylen 128",
                   &out),
            0)
      << out;
  ASSERT_EQ(Keymat("shared " + plainShared + " --root " + root + " --plain --first-id 7", &out), 0) << out;

  const Bytes r = ReadFile(root);
  ASSERT_EQ(r.size(), 3u * 1024u);
  // Each record is checked at its field offsets: version at 0, id at 4, kdf at 8, iteration at 12,
  // keylen at 16, material length at 52 and the encrypt flag at 56. A SHA-256 of bytes 0..991 must
  // equal bytes 992..1023.
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t o = i * 1024;
    EXPECT_EQ(r[o], 1);
    EXPECT_EQ(Get32(r, o + 4), 10 + i);
    EXPECT_EQ(Get32(r, o + 8), 1u);
    EXPECT_EQ(Get32(r, o + 12), 1500u);
    EXPECT_EQ(Get32(r, o + 16), 192u);
    EXPECT_EQ(Get32(r, o + 52), 512u);
    EXPECT_EQ(r[o + 56], 0);
    unsigned char sum[32];
    SHA256(r.data() + o, 992, sum);
    EXPECT_EQ(Bytes(sum, sum + 32), Bytes(r.begin() + o + 992, r.begin() + o + 1024));
  }
  const Bytes s = ReadFile(shared);
  ASSERT_EQ(s.size(), 2048u);
  // Encrypted material is 552 bytes: an 8-byte header, a 16-byte IV, and 512 bytes plus one full
  // padding block (528). The header starts at byte 128 and names root id 12, the highest of
  // 10..12.
  for (std::size_t o : {0u, 1024u}) {
    EXPECT_EQ(Get32(s, o + 52), 552u);
    EXPECT_EQ(s[o + 56], 1);
    EXPECT_EQ(Get32(s, o + 16), 128u);
    EXPECT_EQ(Get32(s, o + 128), 1u);   // cipher header: version
    EXPECT_EQ(Get32(s, o + 132), 12u);  // encrypted under the newest root record
  }
  const Bytes p = ReadFile(plainShared);
  // Plain shared material keeps its 512 bytes and a zero encrypt flag.
  EXPECT_EQ(Get32(p, 52), 512u);
  EXPECT_EQ(p[56], 0);

  for (const auto& sharedFile : {shared, plainShared}) {
    auto engine = aesutil::Engine::Initial(root, sharedFile, mask);
    ASSERT_TRUE(engine) << engine.error().Text();
    auto c = (*engine)->Encrypt(0, "x");
    ASSERT_TRUE(c);
    // Hex digits 8..15 of a cipher text are its key id. 0x15 is 21, the higher of the two
    // encrypted shared ids; the plain file holds only id 7.
    EXPECT_EQ(c->substr(8, 8), sharedFile == shared ? "00000015" : "00000007");
    EXPECT_EQ(*(*engine)->Decrypt(0, *c), "x");
  }
}

// Without --force, mask refuses an existing file, exits with 1 and leaves its bytes unchanged.
// With --force it writes new random bytes.
TEST_F(KeymatTest, RefusalsAndUsage) {
  const std::string mask = dir.File("m");
  std::string out;
  ASSERT_EQ(Keymat("mask " + mask, &out), 0) << out;
  const Bytes first = ReadFile(mask);
  EXPECT_EQ(Keymat("mask " + mask, &out), 1);
  EXPECT_NE(out.find(mask + " exists; not replaced"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(mask), first);
  ASSERT_EQ(Keymat("mask " + mask + " --force", &out), 0) << out;
  EXPECT_NE(ReadFile(mask), first);

  struct Case {
    const char* name;
    std::string args;
    int status;
    std::string message;
  };
  // Status 2 marks usage errors: no command, an unknown command or option, or shared without
  // --root. Status 1 marks refused values and failures at run time.
  const std::vector<Case> cases = {
      {"no command", "", 2, "usage: keymat COMMAND"},
      {"unknown command", "frobnicate", 2, "keymat: unknown command frobnicate"},
      {"unknown option", "root x --colour red", 2, "keymat: unknown option --colour"},
      {"iterations too high", "root " + dir.File("r1") + " --iterations 20481", 1,
       "keymat: iteration count 20481 is not in 1..20480"},
      {"seventeen records", "root " + dir.File("r2") + " --count 17", 1,
       "keymat: record count 17 is not in 1..16"},
      {"key length", "root " + dir.File("r3") + " --keylen 100", 1,
       "keymat: key length 100 is not 128, 192 or 256"},
      {"not a number", "root " + dir.File("r4") + " --count many", 1,
       "keymat: --count needs a number, not \"many\""},
      {"shared without root", "shared " + dir.File("s"), 2, "usage: keymat shared FILE --root ROOTFILE"},
      {"encrypt without mask", "encrypt --dir " + dir.Path(), 1,
       "keymat: initial mask file is not set: set CIPHER_MASK_FILE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the encrypt case is fed text, so it has something to encrypt and fails at the mask
    // check. The other cases get no pipe.
    EXPECT_EQ(Keymat(c.args, &out, c.name == std::string("encrypt without mask") ? "x" : ""), c.status)
        << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }

  // A mask that others may read is refused by every command that uses it.
  ASSERT_EQ(Keymat("setup " + dir.File("store") + " --mask " + mask + " --iterations 1000", &out), 0) << out;
  ::chmod(mask.c_str(), 0644);
  EXPECT_EQ(Keymat("check --dir " + dir.File("store") + " --mask " + mask, &out), 1);
  EXPECT_NE(out.find("may be read by group or others (mode 0644)"), std::string::npos) << out;
}

}  // namespace
}  // namespace ormel::ssltest
