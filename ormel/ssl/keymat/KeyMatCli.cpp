/*
 * Implements the keymat commands on top of the key-material writer and the engine. Run parses the
 * arguments into positionals and options, picks the command by the first positional, and maps the
 * returned Status to an exit code. The writing commands build records from the record options,
 * encode them, write them with WriteSecretFile and then wipe the encoded bytes. The shared and
 * setup commands read the root file back, and read the mask unless the output is plain. Encrypt
 * and check open an Engine over the key store's root and shared files and the mask path.
 */
#include "ormel/ssl/keymat/KeyMatCli.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

#include "ormel/ssl/aesutil/Engine.h"
#include "ormel/ssl/aesutil/KeyMatWriter.h"
#include "ormel/ssl/sslauth/SslAuth.h"

namespace ormel::keymat {

namespace {

using namespace ormel::aesutil;

// Positionals keep their order, and positional[0] is the command name; a repeated option keeps its
// last value.
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;  // "--name" -> value ("" for flags)
};

// Built once, on the first call; the flag tells Parse whether the option consumes a value.
const std::map<std::string, bool>& KnownOptions() {  // name -> takes a value
  static const std::map<std::string, bool> k = {
      {"--count", true},  {"--first-id", true}, {"--kdf", true},  {"--iterations", true}, {"--keylen", true},
      {"--root", true},   {"--mask", true},     {"--dir", true},  {"--in", true},         {"--out", true},
      {"--plain", false}, {"--force", false},   {"--help", false}};
  return k;
}

// An argument starting with "--" is an option, split at its first '='; anything else, "-x"
// included, is positional. A value-taking option without '=' consumes the next argument even when
// that one starts with "--", and a flag given as "--plain=x" keeps "x". Example: {"root", "r.key",
// "--count=3", "--kdf", "1"} gives the positionals {root, r.key} and the options {--count: 3,
// --kdf: 1}.
Result<Args> Parse(const std::vector<std::string>& argv) {
  Args a;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& s = argv[i];
    if (s.rfind("--", 0) != 0) {
      a.positional.push_back(s);
      continue;
    }
    std::string name = s, value;
    bool inlineValue = false;
    if (auto eq = s.find('='); eq != std::string::npos) {
      name = s.substr(0, eq);
      value = s.substr(eq + 1);
      inlineValue = true;
    }
    auto k = KnownOptions().find(name);
    if (k == KnownOptions().end()) return Fail("unknown option " + name);
    if (k->second && !inlineValue) {
      if (i + 1 >= argv.size()) return Fail("option " + name + " needs a value");
      value = argv[++i];
    }
    a.options[name] = value;
  }
  return a;
}

// Returns def when the option is absent. Otherwise the whole text must be an unsigned decimal that
// fits in 32 bits, so "", "+3", "-1", " 3", "3x" and "4294967296" all fail; no range is checked
// here.
Result<std::uint32_t> Number(const Args& a, const std::string& name, std::uint32_t def) {
  auto it = a.options.find(name);
  if (it == a.options.end()) return def;
  std::uint32_t v = 0;
  const auto& s = it->second;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size())
    return Fail(fmt::format("{} needs a number, not \"{}\"", name, s));
  return v;
}

std::string Opt(const Args& a, const std::string& name, const std::string& def = {}) {
  auto it = a.options.find(name);
  return it == a.options.end() ? def : it->second;
}

bool Has(const Args& a, const std::string& name) { return a.options.count(name) != 0; }

// Starts from RecordSpec's defaults and overrides each field that is given. All five options are
// parsed before any is assigned, so the first bad number returns its own error.
Result<RecordSpec> Spec(const Args& a) {
  RecordSpec s;
  auto count = Number(a, "--count", s.count);
  if (!count) return Fail(count.error());
  auto first = Number(a, "--first-id", s.firstId);
  if (!first) return Fail(first.error());
  auto kdf = Number(a, "--kdf", s.kdfType);
  if (!kdf) return Fail(kdf.error());
  auto iter = Number(a, "--iterations", s.iterations);
  if (!iter) return Fail(iter.error());
  auto keylen = Number(a, "--keylen", s.keyLenBits);
  if (!keylen) return Fail(keylen.error());
  s.count = *count;
  s.firstId = *first;
  s.kdfType = *kdf;
  s.iterations = *iter;
  s.keyLenBits = *keylen;
  return s;
}

// An explicit --mask wins even when its value is empty; otherwise the path comes from
// MaskFileFromEnv.
std::string MaskPath(const Args& a) { return Has(a, "--mask") ? Opt(a, "--mask") : MaskFileFromEnv(); }

// Reads the whole file in binary; reaching its end is not an error, only a stream that went bad.
Result<Bytes> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail(fmt::format("cannot open {}", path));
  Bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return Fail(fmt::format("cannot read {}", path));
  return b;
}

// Writes a new mask to the path after the command name; the third argument to WriteSecretFile is
// true unless --force was given.
Status CmdMask(const Args& a, std::ostream& out) {
  if (a.positional.size() != 2) return Fail("usage: keymat mask FILE");
  auto mask = NewMask();
  if (!mask) return Fail(mask.error());
  if (auto st = WriteSecretFile(a.positional[1], mask->span(), !Has(a, "--force")); !st) return st;
  out << "mask written to " << a.positional[1] << " (512 bytes, mode 0600)\n";
  return Ok();
}

// The encoded records are wiped whether or not the write succeeded. The printed id range is
// firstId..firstId+count-1, so --first-id 5 --count 3 prints 5..7.
Status CmdRoot(const Args& a, std::ostream& out) {
  if (a.positional.size() != 2) return Fail("usage: keymat root FILE [record options]");
  auto spec = Spec(a);
  if (!spec) return Fail(spec.error());
  auto recs = NewRootRecords(*spec);
  if (!recs) return Fail(recs.error());
  Bytes bytes = EncodeRecords(*recs);
  auto st = WriteSecretFile(a.positional[1], bytes, !Has(a, "--force"));
  Wipe(bytes.data(), bytes.size());
  if (!st) return st;
  out << fmt::format("root key material written to {} ({} records, ids {}..{})\n", a.positional[1],
                     spec->count, spec->firstId, spec->firstId + spec->count - 1);
  return Ok();
}

// Used by both shared and setup. The root file's raw bytes are wiped right after parsing, before
// any error returns, and parse errors are prefixed with the root path. The mask is read only when
// encrypting, so a plain file needs no mask and NewSharedRecords gets an empty one.
Status WriteShared(const std::string& path, const std::string& rootPath, const std::string& maskPath,
                   const RecordSpec& spec, bool encrypt, bool force, std::ostream& out) {
  auto rootBytes = ReadAll(rootPath);
  if (!rootBytes) return Fail(rootBytes.error());
  auto root = ParseMaterialFile(*rootBytes);
  Wipe(rootBytes->data(), rootBytes->size());
  if (!root) return Fail(Error("root file " + rootPath + ": " + root.error().Text()));
  SecureBytes mask;
  if (encrypt) {
    auto m = ReadMaskFile(maskPath);
    if (!m) return Fail(m.error());
    mask = std::move(*m);
  }
  auto recs = NewSharedRecords(spec, *root, mask, encrypt);
  if (!recs) return Fail(recs.error());
  Bytes bytes = EncodeRecords(*recs);
  auto st = WriteSecretFile(path, bytes, !force);
  Wipe(bytes.data(), bytes.size());
  if (!st) return st;
  out << fmt::format("shared key material written to {} ({} records, ids {}..{}, material {})\n", path,
                     spec.count, spec.firstId, spec.firstId + spec.count - 1,
                     encrypt ? "encrypted under the root key" : "plain");
  return Ok();
}

// Encryption is the default and --plain turns it off; a missing --root is reported before any
// record option is parsed.
Status CmdShared(const Args& a, std::ostream& out) {
  if (a.positional.size() != 2 || !Has(a, "--root"))
    return Fail("usage: keymat shared FILE --root ROOTFILE [--mask MASK] [--plain] [record options]");
  auto spec = Spec(a);
  if (!spec) return Fail(spec.error());
  return WriteShared(a.positional[1], Opt(a, "--root"), MaskPath(a), *spec, !Has(a, "--plain"),
                     Has(a, "--force"), out);
}

// Writes the mask, root and shared files in that order. Without --mask, and with MaskFileFromEnv
// empty, the mask goes to DIR/mask.bin.
Status CmdSetup(const Args& a, std::ostream& out) {
  if (a.positional.size() != 2) return Fail("usage: keymat setup DIR [--mask MASK] [record options]");
  const std::filesystem::path dir = a.positional[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("create {}: {}", dir.string(), ec.message()));
  const std::string maskPath = MaskPath(a).empty() ? (dir / "mask.bin").string() : MaskPath(a);
  struct stat st {};
  // A mask is made only when stat fails on its path; an existing file is kept as it is. This write
  // passes true as the third argument whatever --force says. A bad record option is reported only
  // after this step, so a newly written mask stays on disk.
  if (::stat(maskPath.c_str(), &st) != 0) {
    auto mask = NewMask();
    if (!mask) return Fail(mask.error());
    if (auto w = WriteSecretFile(maskPath, mask->span(), true); !w) return w;
    out << "mask written to " << maskPath << " (512 bytes, mode 0600)\n";
  }
  auto spec = Spec(a);
  if (!spec) return Fail(spec.error());
  // The root and shared files use the same record spec. WriteShared reads root.key back from disk,
  // so the root must be written first.
  const std::string rootPath = (dir / "root.key").string();
  auto recs = NewRootRecords(*spec);
  if (!recs) return Fail(recs.error());
  Bytes bytes = EncodeRecords(*recs);
  auto w = WriteSecretFile(rootPath, bytes, !Has(a, "--force"));
  Wipe(bytes.data(), bytes.size());
  if (!w) return w;
  out << "root key material written to " << rootPath << "\n";
  if (auto s = WriteShared((dir / "common_shared.key").string(), rootPath, maskPath, *spec, true,
                           Has(a, "--force"), out);
      !s)
    return s;
  out << "set CIPHER_ROOT=" << dir.string() << " and CIPHER_MASK_FILE=" << maskPath << "\n";
  return Ok();
}

// --dir overrides the directory from KeyStoreDir. KeyStoreFiles maps the directory to the root and
// shared paths, which go to Engine::Initial together with the mask path.
Result<std::unique_ptr<Engine>> OpenEngine(const Args& a) {
  std::string dir = Opt(a, "--dir");
  if (dir.empty()) {
    auto d = sslauth::KeyStoreDir();
    if (!d) return Fail(d.error());
    dir = *d;
  }
  auto [root, shared] = sslauth::KeyStoreFiles(dir);
  return Engine::Initial(root, shared, MaskPath(a));
}

// Only the command name may be positional; the text comes from --in, or from all of `in` when --in
// is absent. The plain-text copy is wiped on every path once the engine has been opened and used,
// or has failed.
Status CmdEncrypt(const Args& a, std::istream& in, std::ostream& out) {
  if (a.positional.size() != 1)
    return Fail(
        "usage: keymat encrypt [--dir DIR] [--mask MASK] [--in FILE] [--out FILE] (text on standard input)");
  std::string plain;
  if (Has(a, "--in")) {
    auto b = ReadAll(Opt(a, "--in"));
    if (!b) return Fail(b.error());
    plain.assign(b->begin(), b->end());
    Wipe(b->data(), b->size());
  } else {
    plain.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // One line ending closes the text; it is not part of it.
  if (!plain.empty() && plain.back() == '\n') plain.pop_back();
  // Only one ending is removed: "abc\r\n" and "abc\n" both give "abc", while "abc\n\n" gives
  // "abc\n". A lone final "\r" is dropped too.
  if (!plain.empty() && plain.back() == '\r') plain.pop_back();
  auto engine = OpenEngine(a);
  if (!engine) {
    Wipe(plain);
    return Fail(engine.error());
  }
  auto cipher = (*engine)->Encrypt(0, plain);
  Wipe(plain);
  if (!cipher) return Fail(cipher.error());
  if (Has(a, "--out")) {
    const std::string path = Opt(a, "--out");
    // Unlike the key-material writes, this write passes false as the third argument whatever
    // --force says.
    if (auto st = WriteSecretFile(path,
                                  std::span<const std::uint8_t>(
                                      reinterpret_cast<const std::uint8_t*>(cipher->data()), cipher->size()),
                                  false);
        !st)
      return st;
    out << "cipher text written to " << path << "\n";
  } else {
    out << *cipher << "\n";
  }
  return Ok();
}

// Encrypts 24 random bytes written as 48 upper-case hexadecimal digits, decrypts the result and
// compares it, so success means the root, shared and mask files load and agree. Record ids are
// listed comma-joined, such as "1,2,3".
Status CmdCheck(const Args& a, std::ostream& out) {
  if (a.positional.size() != 1) return Fail("usage: keymat check [--dir DIR] [--mask MASK]");
  auto engine = OpenEngine(a);
  if (!engine) return Fail(engine.error());
  std::array<std::uint8_t, 24> probe{};
  if (auto st = RandomBytes(probe); !st) return st;
  const std::string text = HexUpper(probe);
  auto cipher = (*engine)->Encrypt(0, text);
  if (!cipher) return Fail(cipher.error());
  auto back = (*engine)->Decrypt(0, *cipher);
  if (!back) return Fail(back.error());
  if (*back != text) return Fail("a text encrypted and decrypted again differs");
  std::string ids;
  for (auto id : (*engine)->SharedIds()) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  out << fmt::format("key store ok: root {}, shared {} (record ids {}; newest encrypts)\n",
                     (*engine)->RootPath(), (*engine)->SharedPath(), ids);
  return Ok();
}

}  // namespace

std::string Usage() {
  return "usage: keymat COMMAND ...\n"
         "  mask FILE                       write a new random 512-byte mask (mode 0600)\n"
         "  root FILE [record options]      write a root key-material file\n"
         "  shared FILE --root ROOTFILE [--mask MASK] [--plain] [record options]\n"
         "                                  write a shared key-material file, its material encrypted\n"
         "                                  under the root record of the highest id (plain with --plain)\n"
         "  setup DIR [--mask MASK] [record options]\n"
         "                                  write DIR/root.key and DIR/common_shared.key (and the mask,\n"
         "                                  DIR/mask.bin unless given, when it does not exist yet)\n"
         "  encrypt [--dir DIR] [--mask MASK] [--in FILE] [--out FILE]\n"
         "                                  encrypt the text of standard input (or FILE; one final line\n"
         "                                  ending is dropped) with the newest shared key; prints the\n"
         "                                  upper-case hexadecimal cipher text (or writes it to --out)\n"
         "  check [--dir DIR] [--mask MASK] load the key store and round-trip a random text\n"
         "record options: --count N (1..16, default 1) --first-id N (default 1) --kdf 1|2 (PBKDF2 with\n"
         "  HMAC-SHA-1 or HMAC-SHA-256, default 2) --iterations N (1..20480, default 10000)\n"
         "  --keylen 128|192|256 (default 256)\n"
         "Files are not replaced unless --force is given. DIR defaults to CIPHER_ROOT (else the working\n"
         "directory) and MASK to CIPHER_MASK_FILE.\n";
}

// The exit code is 2 for a parse error, no command, an unknown command, or a failure whose text
// starts with "usage:", as each command's usage message does. Other failures give 1, and success
// gives 0. --help prints the usage to `out` and returns 0 even when a command is given; with no
// command and no --help, the usage goes to `err`.
int Run(const std::vector<std::string>& argv, std::istream& in, std::ostream& out, std::ostream& err) {
  auto args = Parse(argv);
  if (!args) {
    err << "keymat: " << args.error().Text() << "\n" << Usage();
    return 2;
  }
  if (args->positional.empty() || Has(*args, "--help")) {
    (args->positional.empty() && !Has(*args, "--help") ? err : out) << Usage();
    return args->positional.empty() && !Has(*args, "--help") ? 2 : 0;
  }
  const std::string& cmd = args->positional[0];
  Status st;
  if (cmd == "mask") {
    st = CmdMask(*args, out);
  } else if (cmd == "root") {
    st = CmdRoot(*args, out);
  } else if (cmd == "shared") {
    st = CmdShared(*args, out);
  } else if (cmd == "setup") {
    st = CmdSetup(*args, out);
  } else if (cmd == "encrypt") {
    st = CmdEncrypt(*args, in, out);
  } else if (cmd == "check") {
    st = CmdCheck(*args, out);
  } else {
    err << "keymat: unknown command " << cmd << "\n" << Usage();
    return 2;
  }
  if (!st) {
    err << "keymat: " << st.error().Text() << "\n";
    return st.error().Text().rfind("usage:", 0) == 0 ? 2 : 1;
  }
  return 0;
}

}  // namespace ormel::keymat
