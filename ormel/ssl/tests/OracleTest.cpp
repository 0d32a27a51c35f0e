// The key store against the openssl command line: PBKDF2 ("openssl kdf") and AES-CBC with
// PKCS #7 padding ("openssl enc") on the same inputs, and a whole key store opened by the
// command line alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ormel/ssl/aesutil/Engine.h"
#include "ormel/ssl/aesutil/KeyMaterial.h"
#include "ormel/ssl/tests/KeyFiles.h"

namespace ormel::ssltest {
namespace {

// Hex gives upper case; the salt is passed to hexsalt in lower case.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Every call reuses the same file names in dir, so each output is read before the next call
// overwrites it.
class OracleTest : public ::testing::Test {
 protected:
  // "openssl kdf" PBKDF2 of `pass` (an ASCII text) and the salt.
  Bytes OpensslPbkdf2(std::uint32_t kdf, const std::string& pass, const Bytes& salt, std::uint32_t iter,
                      std::size_t len) {
    const std::string out = dir.File("kdf.out");
    // The pass text goes into the shell command unquoted, so it must be free of spaces and shell
    // characters, as the hex texts and test passwords are. kdf 1 maps to SHA1 and any other value
    // to SHA256. -keylen counts bytes.
    const std::string cmd = "openssl kdf -keylen " + std::to_string(len) +
                            " -kdfopt digest:" + (kdf == 1 ? "SHA1" : "SHA256") + " -kdfopt pass:" + pass +
                            " -kdfopt hexsalt:" + Lower(Hex(salt)) + " -kdfopt iter:" + std::to_string(iter) +
                            " -kdfopt pkcs5:1 -binary -out " + out + " PBKDF2";
    std::string log;
    EXPECT_EQ(RunCommand(cmd, &log), 0) << log;
    return ReadFile(out);
  }

  // "openssl enc" AES-CBC (PKCS #7) in either direction.
  Bytes OpensslAes(bool decrypt, const Bytes& key, const Bytes& iv, const Bytes& in) {
    const std::string inFile = dir.File("enc.in"), outFile = dir.File("enc.out");
    WriteFile(inFile, in);
    // The cipher name follows the key size: 16 bytes give aes-128-cbc, 32 give aes-256-cbc. -K and
    // -iv take hex, and openssl enc pads with PKCS #7 unless told otherwise.
    const std::string cmd = "openssl enc " + std::string(decrypt ? "-d " : "-e ") + "-aes-" +
                            std::to_string(key.size() * 8) + "-cbc -K " + Hex(key) + " -iv " + Hex(iv) +
                            " -in " + inFile + " -out " + outFile;
    std::string log;
    EXPECT_EQ(RunCommand(cmd, &log), 0) << cmd << "\n" << log;
    return ReadFile(outFile);
  }

  TempDir dir;
};

TEST_F(OracleTest, Pbkdf2OfARecordEqualsOpensslKdf) {
  // 2 kdfs × 3 key lengths × 3 counts make 18 records. 20480 is the highest count the record check
  // accepts. The key length in bits divided by 8 gives the bytes asked of openssl.
  for (std::uint32_t kdf : {1u, 2u}) {
    for (std::uint32_t bits : {128u, 192u, 256u}) {
      for (std::uint32_t iter : {1u, 1000u, 20480u}) {
        SCOPED_TRACE("kdf " + std::to_string(kdf) + " keylen " + std::to_string(bits) + " iter " +
                     std::to_string(iter));
        Rec r;
        r.kdf = kdf;
        r.keyLen = bits;
        r.iteration = iter;
        const Bytes salt = RandomBytes(32);
        std::memcpy(r.salt.data(), salt.data(), 32);
        r.material = RandomBytes(512);
        const auto record = BuildRecord(r);
        auto item = aesutil::NewMaterial(std::span<const std::uint8_t, 1024>(record));
        ASSERT_TRUE(item) << item.error().Text();
        auto key = aesutil::WorkKey(*item);
        ASSERT_TRUE(key) << key.error().Text();
        const Bytes got(key->data(), key->data() + key->size());
        // The password is the upper-case hexadecimal text of the material.
        EXPECT_EQ(got, OpensslPbkdf2(kdf, Hex(r.material), salt, iter, bits / 8));
      }
    }
  }
}

TEST_F(OracleTest, Pbkdf2OfAnyTextEqualsOpensslKdf) {
  const Bytes salt = RandomBytes(32);
  for (const std::string& pass : std::vector<std::string>{"a", "password", std::string(300, 'Z')}) {
    // The 300-byte password is longer than the 64-byte SHA-256 block, so HMAC must first hash the
    // key; short and long passwords are both covered.
    auto key = aesutil::Pbkdf2(2, pass, salt, 2000, 32);
    ASSERT_TRUE(key);
    EXPECT_EQ(Bytes(key->data(), key->data() + key->size()), OpensslPbkdf2(2, pass, salt, 2000, 32));
  }
}

TEST_F(OracleTest, AesCbcEqualsOpensslEncBothWays) {
  for (std::size_t keyLen : {16u, 24u, 32u}) {
    for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 100u}) {
      SCOPED_TRACE("key " + std::to_string(keyLen) + " text " + std::to_string(len));
      const Bytes key = RandomBytes(keyLen), iv = RandomBytes(16), plain = RandomBytes(len);
      auto ours = aesutil::AesCbcEncrypt(key, iv, plain);
      ASSERT_TRUE(ours) << ours.error().Text();
      // Padding always adds 1 to 16 bytes: 0 → 16, 15 → 16, 16 → 32, 17 → 32, 100 → 112.
      EXPECT_EQ(ours->size(), (len / 16 + 1) * 16);
      EXPECT_EQ(*ours, OpensslAes(false, key, iv, plain));
      EXPECT_EQ(OpensslAes(true, key, iv, *ours), plain);
      // Our decryption and unpadding of the command line's cipher text.
      const Bytes theirs = OpensslAes(false, key, iv, plain);
      // Decryption without unpadding keeps the full 16-byte blocks. Unpad then shrinks back in
      // place, so its size must come back to len.
      auto back = aesutil::AesCbcDecryptNoPad(key, iv, theirs);
      ASSERT_TRUE(back);
      ASSERT_TRUE(aesutil::Unpad(*back));
      EXPECT_EQ(Bytes(back->data(), back->data() + back->size()), plain);
    }
  }
}

TEST_F(OracleTest, WholeKeyStoreOpensWithTheCommandLineAlone) {
  // The store has root ids 1 and 2 and shared ids 5 and 6, all at 1500 iterations. Encrypt uses
  // shared id 6, as the header check below shows.
  KeyStore ks = MakeKeyStore(dir.Path(), {.rootIds = {1, 2}, .sharedIds = {5, 6}, .iteration = 1500});
  auto engine = aesutil::Engine::Initial(ks.rootFile, ks.sharedFile, ks.maskFile);
  ASSERT_TRUE(engine) << engine.error().Text();
  auto cipher = (*engine)->Encrypt(0, "text for the oracle");
  ASSERT_TRUE(cipher) << cipher.error().Text();
  ASSERT_EQ(cipher->substr(0, 16), "0000000100000006");

  // Root key 2 (the newest) from the root file's bytes and the mask.
  const Bytes rootFile = ReadFile(ks.rootFile);
  const Bytes mask = ReadFile(ks.maskFile);
  const std::size_t rootOff = 1024;  // second record
  // The second root record's material (bytes 128..639) is XORed with the mask. The upper-case hex
  // of the result is the PBKDF2 password, and the salt sits at bytes 20..51.
  Bytes masked(rootFile.begin() + rootOff + 128, rootFile.begin() + rootOff + 128 + 512);
  for (std::size_t i = 0; i < 512; ++i) masked[i] ^= mask[i];
  const Bytes rootSalt(rootFile.begin() + rootOff + 20, rootFile.begin() + rootOff + 52);
  const Bytes rootKey = OpensslPbkdf2(2, Hex(masked), rootSalt, 1500, 32);

  // Shared record 6: its stored material is {1, 2, IV} + AES-CBC under root key 2.
  const Bytes sharedFile = ReadFile(ks.sharedFile);
  const std::size_t off = 1024;
  ASSERT_EQ(sharedFile[off + 56], 1);  // IsEncrypt
  // The 552 stored bytes split as an 8-byte header (version 1, root id 2), a 16-byte IV at 8..23,
  // and 528 bytes of cipher text that decrypt to the 512-byte material.
  const Bytes stored(sharedFile.begin() + off + 128, sharedFile.begin() + off + 128 + 552);
  ASSERT_EQ(Hex(Bytes(stored.begin(), stored.begin() + 8)), "0000000100000002");
  const Bytes material = OpensslAes(true, rootKey, Bytes(stored.begin() + 8, stored.begin() + 24),
                                    Bytes(stored.begin() + 24, stored.end()));
  ASSERT_EQ(material.size(), 512u);
  const Bytes sharedSalt(sharedFile.begin() + off + 20, sharedFile.begin() + off + 52);
  const Bytes sharedKey = OpensslPbkdf2(2, Hex(material), sharedSalt, 1500, 32);

  // The engine's cipher text has the same layout: an 8-byte header, a 16-byte IV, then AES-CBC
  // data.
  const Bytes raw = Unhex(*cipher);
  const Bytes plain = OpensslAes(true, sharedKey, Bytes(raw.begin() + 8, raw.begin() + 24),
                                 Bytes(raw.begin() + 24, raw.end()));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "text for the oracle");

  // And the other way: a text made by the command line decrypts in the engine.
  const Bytes iv = RandomBytes(16);
  const std::string msg = "made by openssl enc";
  // The 8 header bytes read 00 00 00 01 00 00 00 05: version 1 and key id 5, each big-endian.
  Bytes made(8);
  made[3] = 1;
  made[7] = 5;  // record 5 is the first shared record
  made.insert(made.end(), iv.begin(), iv.end());
  const Bytes material5 = [&] {
    // Record 5 is the first record, so its material starts at byte 128 and its salt at byte 20 of
    // the file.
    const Bytes s(sharedFile.begin() + 128, sharedFile.begin() + 128 + 552);
    return OpensslAes(true, rootKey, Bytes(s.begin() + 8, s.begin() + 24), Bytes(s.begin() + 24, s.end()));
  }();
  const Bytes key5 =
      OpensslPbkdf2(2, Hex(material5), Bytes(sharedFile.begin() + 20, sharedFile.begin() + 52), 1500, 32);
  const Bytes data = OpensslAes(false, key5, iv, Bytes(msg.begin(), msg.end()));
  made.insert(made.end(), data.begin(), data.end());
  // Decryption picks the key named in the header, so record 5 still decrypts even though Encrypt
  // uses record 6.
  auto back = (*engine)->Decrypt(0, Hex(made));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, msg);
}

}  // namespace
}  // namespace ormel::ssltest
