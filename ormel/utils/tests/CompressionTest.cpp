/*
 * Tests DecompressZip and IsPathExisted. Each DecompressZipTest gets a fresh temporary directory
 * holding the archive path `zip_` and an extraction target `target_`. It builds archives with
 * libzip through MakeZip and checks both the returned error text and what ended up on disk.
 * Refused archives and exceeded limits must leave the target empty. The descriptor test lowers
 * RLIMIT_NOFILE and counts /proc/self/fd to show that entries are closed as they are written.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ormel/utils/compressionex.h"
#include "ormel/utils/filepathex.h"

namespace fs = std::filesystem;
using ormel::compressionex::DecompressZip;
using ormel::compressionex::ZipLimits;

namespace {

enum class Kind { File, Dir, Symlink };

struct Item {
  std::string name;
  std::string content;
  Kind kind = Kind::File;
};

// Writes a zip holding `items` in order, with libzip.
void MakeZip(const std::string& path, const std::vector<Item>& items) {
  int err = 0;
  // ZIP_TRUNCATE replaces an archive left by an earlier case of the same test.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr) << "zip_open " << err;
  for (const Item& it : items) {
    zip_int64_t idx = -1;
    if (it.kind == Kind::Dir) {
      idx = zip_dir_add(za, it.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // With freep 0 libzip does not take the buffer, so `items` must stay alive until zip_close,
      // where the data is read and written.
      zip_source_t* src = zip_source_buffer(za, it.content.data(), it.content.size(), 0);
      ASSERT_NE(src, nullptr);
      idx = zip_file_add(za, it.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      // A source that zip_file_add refused still belongs to the caller and is freed here.
      if (idx < 0) zip_source_free(src);
    }
    ASSERT_GE(idx, 0) << it.name << ": " << zip_strerror(za);
    if (it.kind == Kind::Symlink) {
      // External attributes carry the Unix mode in their upper 16 bits. S_IFLNK marks the entry as
      // a symbolic link whose content is the link target.
      ASSERT_EQ(zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                                 static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16),
                0);
    }
  }
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int OpenFdCount() {
  int n = 0;
  // The iterator's own open descriptor is counted too. It is counted the same way before and
  // after, so it cancels out.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class DecompressZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs the writable buffer of a string.
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ziptest-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    zip_ = (dir_ / "in.zip").string();
    target_ = dir_ / "out";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps TearDown from throwing if the directory is already partly gone.
    fs::remove_all(dir_, ec);
  }
  // Names of everything below the target directory.
  std::vector<std::string> Extracted() const {
    std::vector<std::string> names;
    std::error_code ec;
    // A target that was never created counts as nothing extracted.
    if (!fs::exists(target_, ec)) return names;
    for (const auto& e : fs::recursive_directory_iterator(target_)) {
      names.push_back(fs::relative(e.path(), target_).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  std::string zip_;
  fs::path target_;
};

struct RefusedCase {
  const char* label;
  std::vector<Item> items;
  const char* error;  // a part of the error text
};

// Most cases put a valid entry before the bad one, so an empty target shows that the whole archive
// is checked before anything is written. The last case shows a newline in a name appearing in the
// error as \x0a.
TEST_F(DecompressZipTest, RefusedArchivesWriteNothing) {
  const std::vector<RefusedCase> cases = {
      {"parent", {{"ok.txt", "fine"}, {"../evil.txt", "evil"}}, "zip entry \"../evil.txt\" lies outside"},
      {"nested parent", {{"a/", "", Kind::Dir}, {"a/../../evil.txt", "evil"}}, "lies outside the target"},
      {"absolute",
       {{"ok.txt", "fine"}, {"/tmp/abs-evil.txt", "evil"}},
       "\"/tmp/abs-evil.txt\" has an absolute"},
      {"symbolic link",
       {{"ok.txt", "fine"}, {"link", "/etc/passwd", Kind::Symlink}},
       "zip entry \"link\" is a symbolic link"},
      {"control bytes are escaped", {{"../x\ny", "evil"}}, "\"../x\\x0ay\" lies outside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Cleared for each case, so Extracted sees only this case's output.
    fs::remove_all(target_);
    MakeZip(zip_, c.items);
    auto r = DecompressZip(zip_, target_.string());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
    EXPECT_TRUE(Extracted().empty()) << "something was written";
    // dir_/evil.txt is where "../evil.txt" would land, since target_ is dir_/out.
    EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
  }
  EXPECT_FALSE(fs::exists("/tmp/abs-evil.txt"));
}

TEST_F(DecompressZipTest, EmptyZipFails) {
  // End-of-central-directory record alone: a valid zip without entries.
  std::string eocd("PK\x05\x06", 4);
  eocd.append(18, '\0');
  std::ofstream(zip_, std::ios::binary) << eocd;
  auto r = DecompressZip(zip_, target_.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "no file be included in zip");
}

TEST_F(DecompressZipTest, NotAZipAndMissingZipFail) {
  // Both a file that is not a zip and a missing file must give an "open zip" error.
  std::ofstream(zip_) << "this is not a zip archive at all, just some text";
  auto r = DecompressZip(zip_, target_.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("open zip"), std::string::npos) << r.error().Text();

  r = DecompressZip((dir_ / "missing.zip").string(), target_.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("open zip"), std::string::npos) << r.error().Text();
}

TEST_F(DecompressZipTest, TwoThousandEntriesAreClosedAsTheyGo) {
  std::vector<Item> items;
  items.push_back({"d/", "", Kind::Dir});
  for (int i = 0; i < 2000; ++i)
    items.push_back({"d/f" + std::to_string(i) + ".txt", "body " + std::to_string(i)});
  MakeZip(zip_, items);

  // With every file kept open until the end, 2,000 entries cannot fit in 256 descriptors.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Only the soft limit is lowered, so it can be raised back without privilege.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const int fdsBefore = OpenFdCount();
  testing::internal::CaptureStdout();
  auto r = DecompressZip(zip_, target_.string());
  // Whatever DecompressZip prints is captured and dropped.
  testing::internal::GetCapturedStdout();
  const int fdsAfter = OpenFdCount();
  // Restored before any assertion on the result, so a failure does not leave the process limited
  // to 256 descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Equal counts show that every descriptor the extraction opened was closed.
  EXPECT_EQ(fdsAfter, fdsBefore);
  for (int i : {0, 1, 999, 1999}) {
    EXPECT_EQ(ReadFile(target_ / "d" / ("f" + std::to_string(i) + ".txt")), "body " + std::to_string(i));
  }
  EXPECT_EQ(Extracted().size(), 2001u);
}

TEST_F(DecompressZipTest, ZeroSizeEntryIsCreatedEmptyAndReported) {
  MakeZip(zip_, {{"empty.txt", ""}, {"full.txt", "x"}});
  testing::internal::CaptureStdout();
  auto r = DecompressZip(zip_, target_.string());
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The exact text shows the message is printed once, for the empty entry only, and not for
  // full.txt.
  EXPECT_EQ(out, "copy file, but size = 0\n");
  ASSERT_TRUE(fs::is_regular_file(target_ / "empty.txt"));
  EXPECT_EQ(fs::file_size(target_ / "empty.txt"), 0u);
  EXPECT_EQ(ReadFile(target_ / "full.txt"), "x");
}

TEST_F(DecompressZipTest, FileNeedsItsDirectory) {
  MakeZip(zip_, {{"a/b.txt", "b"}});
  auto r = DecompressZip(zip_, target_.string());
  ASSERT_FALSE(r.has_value());
  // Without createFolders, a file whose directory is not listed fails with the system error for
  // the missing directory.
  EXPECT_NE(r.error().Text().find("/out/a"), std::string::npos) << r.error().Text();
  EXPECT_NE(r.error().Text().find("No such file or directory"), std::string::npos) << r.error().Text();

  // Asked to, the folders a zip does not list are made; still nothing is written through a link.
  ZipLimits folders;
  folders.createFolders = true;
  // A new target below target_ that does not exist yet; the directories it needs are made on the
  // way.
  r = DecompressZip(zip_, (target_ / "made").string(), folders);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(ReadFile(target_ / "made" / "a" / "b.txt"), "b");

  // The same with the directory entry first, and the directory tree made with mode 0750.
  MakeZip(zip_, {{"a/", "", Kind::Dir}, {"a/b.txt", "b"}, {"x/y/z/", "", Kind::Dir}, {"x/y/z/w.bin", "w"}});
  // The target is two levels below target_ and neither level exists yet.
  r = DecompressZip(zip_, (target_ / "deeper" / "still").string());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const fs::path t = target_ / "deeper" / "still";
  EXPECT_EQ(ReadFile(t / "a" / "b.txt"), "b");
  EXPECT_EQ(ReadFile(t / "x" / "y" / "z" / "w.bin"), "w");
  // The umask can only be read by setting it, so the old mask is put straight back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  for (const fs::path& d : {target_, t, t / "a", t / "x" / "y"}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    // Every directory checked, target_ and the extraction's own directories alike, has 0750 less
    // the umask. With umask 077 that is 0700; with 022 it stays 0750.
    EXPECT_EQ(st.st_mode & 0777, 0750 & ~mask) << d;
  }
  ASSERT_EQ(::stat((t / "a" / "b.txt").c_str(), &st), 0);
  // Files get 0666 less the umask, for example 0644 with umask 022.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(DecompressZipTest, ExistingFilesAreReplaced) {
  fs::create_directories(target_);
  // The old content is longer than the new, so reading exactly "new" shows the file was replaced
  // and not partly overwritten.
  std::ofstream(target_ / "f.txt") << "a much longer old content";
  MakeZip(zip_, {{"f.txt", "new"}});
  ASSERT_TRUE(DecompressZip(zip_, target_.string()).has_value());
  EXPECT_EQ(ReadFile(target_ / "f.txt"), "new");
}

TEST_F(DecompressZipTest, SymbolicLinksOnDiskAreNotFollowed) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "keep";
  fs::create_directories(target_);
  // "a" links to a directory outside the target and "f.txt" to a file outside it.
  fs::create_directory_symlink(outside, target_ / "a");
  fs::create_symlink(outside / "keep.txt", target_ / "f.txt");

  // A file entry under "a" with no directory entry for "a".
  MakeZip(zip_, {{"a/x.txt", "evil"}});
  auto r = DecompressZip(zip_, target_.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("refusing to write through a symbolic link"), std::string::npos)
      << r.error().Text();

  // Here the directory entry comes first; the existing link must still not be taken as the
  // directory.
  MakeZip(zip_, {{"a/", "", Kind::Dir}, {"a/x.txt", "evil"}});
  r = DecompressZip(zip_, target_.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("refusing to write through a symbolic link"), std::string::npos)
      << r.error().Text();

  MakeZip(zip_, {{"f.txt", "evil"}});
  r = DecompressZip(zip_, target_.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("refusing to write through a symbolic link"), std::string::npos)
      << r.error().Text();

  // Neither refusal may create or change anything behind the links.
  EXPECT_FALSE(fs::exists(outside / "x.txt"));
  EXPECT_EQ(ReadFile(outside / "keep.txt"), "keep");
}

TEST_F(DecompressZipTest, LimitsAreCheckedBeforeWriting) {
  struct LimitCase {
    const char* label;
    ZipLimits limits;
    const char* error;
  };
  MakeZip(
      zip_,
      {{"a.txt", std::string(100, 'a')}, {"b.txt", std::string(100, 'b')}, {"c.txt", std::string(100, 'c')}});
  // Each case lowers one limit below what the archive needs; the other fields keep their defaults.
  const std::vector<LimitCase> cases = {
      {"entries", {.maxEntries = 2}, "holds 3 entries, more than the limit of 2"},
      {"entry size",
       {.maxEntrySize = 99},
       "zip entry \"a.txt\" unpacks to 100 bytes, more than the limit of 99"},
      {"total size", {.maxTotalSize = 250}, "unpacks to more than the limit of 250 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = DecompressZip(zip_, target_.string(), c.limits);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
    EXPECT_TRUE(Extracted().empty());
  }
  // At the limits exactly, the archive unpacks.
  auto r = DecompressZip(zip_, target_.string(), {.maxEntries = 3, .maxEntrySize = 100, .maxTotalSize = 300});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(Extracted(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
}

TEST(IsPathExistedTest, ExistsMissingAndError) {
  char tmpl[] = "/tmp/pathtest-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path d = tmpl;
  std::ofstream(d / "file") << "x";
  // The link's target does not exist, and IsPathExisted reports the dangling link as not there.
  fs::create_symlink(d / "nowhere", d / "dangling");

  auto r = ormel::filepathex::IsPathExisted((d / "file").string());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  r = ormel::filepathex::IsPathExisted(d.string());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  r = ormel::filepathex::IsPathExisted((d / "missing").string());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  r = ormel::filepathex::IsPathExisted((d / "dangling").string());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  // A path through a regular file is neither there nor missing: an error.
  r = ormel::filepathex::IsPathExisted((d / "file" / "below").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("Not a directory"), std::string::npos) << r.error().Text();
  // Removed by hand, since this test has no fixture TearDown.
  fs::remove_all(d);
}

}  // namespace
