/*
 * Tests the multipart reader, writer and form parser together. A local ReadAll helper feeds a body
 * to a Reader in pieces of a chosen size and records each part's Content-Disposition and data, so
 * reader tests can run one body under many chunkings and expect the same parts. Other tests check
 * exact error texts for malformed bodies, the part-count limit, a Writer-to-ParseForm round trip
 * whose large file spills to a temporary file, and boundary parsing from content types.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "ormel/multipart/Multipart.h"

using namespace ormel::multipart;

namespace {
// One part as the tests see it: the raw Content-Disposition value and the data joined from every
// onPartData call.
struct Part {
  std::string disposition;
  std::string data;
};

// Reads `body` fed in pieces of `chunk` bytes (0: all at once).
ormel::Result<std::vector<Part>> ReadAll(const std::string& body, const std::string& boundary,
                                         std::size_t chunk) {
  std::vector<Part> parts;
  Reader r(boundary, Reader::Callbacks{[&](const PartHeader& h) {
                                         parts.push_back({h.Get("content-disposition"), ""});
                                         return ormel::Ok();
                                       },
                                       [&](std::string_view d) {
                                         // Relies on onPartBegin having pushed a Part before any
                                         // data for that part arrives.
                                         parts.back().data.append(d);
                                         return ormel::Ok();
                                       },
                                       [&] { return ormel::Ok(); }});
  // Chunk 0 becomes body.size() + 1, so the loop makes exactly one Feed with the whole body; an
  // empty body makes no Feed at all.
  if (chunk == 0) chunk = body.size() + 1;
  // substr clamps the last piece; a 10-byte body with chunk 3 is fed as 3, 3, 3 and 1 bytes.
  for (std::size_t i = 0; i < body.size(); i += chunk) {
    auto st = r.Feed(std::string_view(body).substr(i, chunk));
    if (!st) return ormel::Fail(st.error());
  }
  // Finish is where a body that stops before the closing delimiter is reported, since no single
  // Feed can know more bytes will not come.
  if (auto st = r.Finish(); !st) return ormel::Fail(st.error());
  return parts;
}
}  // namespace

// The blanks after the second "--XyZ" are accepted as part of the delimiter line, the file data
// holds look-alike delimiters that must not end the part, and the "--XyZ" in the epilogue after
// "--XyZ--" is ignored.
TEST(MultipartReader, HandWrittenBodyWithPreambleAndEpilogueInAnyChunking) {
  // Written by hand, as a browser sends it: a preamble, a field, a file holding CR LF and
  // a near-delimiter, an empty part, and an epilogue after the closing delimiter.
  const std::string body =
      "this is a preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"title\"\r\n"
      "\r\n"
      "hello\r\n"
      "--XyZ  \r\n"
      "Content-Disposition: form-data; name=\"up\"; filename=\"C:\\\\dir\\\\a.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n"
      "\r\n"
      "line1\r\n--XyX\r\n-\r\n--Xy\r\n"
      "--XyZ\r\n"
      "\r\n"
      "\r\n"
      "--XyZ--\r\n"
      "epilogue --XyZ\r\n";
  // Chunks of 1, 2 and 3 bytes cut the 7-byte delimiter "\r\n--XyZ" across Feed calls; 0 feeds the
  // body whole.
  for (std::size_t chunk : {0, 1, 2, 3, 7, 13}) {
    SCOPED_TRACE(chunk);
    auto parts = ReadAll(body, "XyZ", chunk);
    ASSERT_TRUE(parts) << parts.error().Text();
    ASSERT_EQ(parts->size(), 3u);
    EXPECT_EQ((*parts)[0].data, "hello");
    // The CRLF just before "--XyZ" belongs to the delimiter, so the data ends at "--Xy" without a
    // trailing line break.
    EXPECT_EQ((*parts)[1].data, "line1\r\n--XyX\r\n-\r\n--Xy");
    // The backslash path in filename comes back as its last component only.
    EXPECT_EQ(ParseDisposition((*parts)[1].disposition).filename, "a.bin");
    EXPECT_EQ((*parts)[2].data, "");
  }
}

// Each body uses boundary "b" and is fed whole; error texts are compared exactly, so rewording a
// reader message breaks this test.
TEST(MultipartReader, MalformedBodiesFailWithClearErrors) {
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  } cases[] = {
      {"no closing delimiter", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx",
       "multipart: unexpected end of body"},
      {"garbage after delimiter", "--b junk\r\n\r\nx\r\n--b--", "multipart: malformed delimiter line"},
      {"header without colon", "--b\r\nnot a header\r\n\r\nx\r\n--b--", "multipart: malformed part header"},
      {"header name of blanks only", "--b\r\nA: 1\r\n \t: x\r\n\r\nx\r\n--b--",
       "multipart: malformed part header"},
      {"huge header", "--b\r\nX: " + std::string(20000, 'a') + "\r\n\r\nx\r\n--b--",
       "multipart: part header too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadAll(c.body, "b", 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

// Five fields against maxParts of 4: the single Feed of the whole body must fail.
TEST(MultipartReader, PartCountIsBounded) {
  Writer w("lim");
  for (int i = 0; i < 5; ++i) w.WriteField("f", "v");
  w.Close();
  ReaderLimits lim;
  lim.maxParts = 4;
  Reader r("lim", {}, lim);
  auto st = r.Feed(w.Body());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "multipart: too many parts");
}

TEST(MultipartForm, WriterRoundTripKeepsValuesAndFilesAndSpillsPastMemoryBudget) {
  std::mt19937 rng(7);
  // 3 MiB of seeded pseudo-random bytes, above the 1 MiB maxMemory set below, so this file must go
  // to a temporary file while "tiny" stays in memory.
  std::string big(3 << 20, '\0');
  for (auto& c : big) c = static_cast<char>(rng());
  Writer w;
  w.WriteField("name", "first");
  // The embedded quote checks that the writer's header quoting survives the parse.
  w.WriteField("name", "sec\"ond");
  w.WriteFile("file", "small.txt", "tiny", "text/plain");
  w.WriteFile("file", "big.bin", big);
  w.Close();
  auto boundary = BoundaryFromContentType(w.FormDataContentType());
  ASSERT_TRUE(boundary);
  EXPECT_EQ(*boundary, w.Boundary());

  // A per-process directory under the system temp directory keeps concurrent runs from sharing
  // files.
  auto dir = std::filesystem::temp_directory_path() / ("mp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  FormLimits lim;
  lim.maxMemory = 1 << 20;
  lim.tmpDir = dir.string();
  std::string tmpPath;
  {
    auto form = ParseForm(w.Body(), *boundary, lim);
    ASSERT_TRUE(form) << form.error().Text();
    EXPECT_EQ(form->Value["name"], (std::vector<std::string>{"first", "sec\"ond"}));
    auto& files = form->File["file"];
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(files[0].InMemory());
    EXPECT_EQ(*files[0].ReadAll(), "tiny");
    EXPECT_EQ(files[0].Header.Get("content-type"), "text/plain");
    EXPECT_FALSE(files[1].InMemory());
    EXPECT_EQ(files[1].Size, static_cast<std::int64_t>(big.size()));
    // The path is copied out because the FileHeader holding it is destroyed at the block's end.
    tmpPath = files[1].TempPath();
    EXPECT_TRUE(std::filesystem::exists(tmpPath));
    auto out = (dir / "saved.bin").string();
    ASSERT_TRUE(files[1].SaveTo(out));
    std::ifstream in(out, std::ios::binary);
    std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(back, big);
  }
  // The temporary file goes with the form.
  EXPECT_FALSE(std::filesystem::exists(tmpPath));
  std::filesystem::remove_all(dir);
}

TEST(MultipartForm, ContentTypeWithoutBoundaryAndValueBudget) {
  // The first lacks a boundary parameter and the second is not a multipart type; the quoted "a b"
  // comes back without quotes.
  EXPECT_FALSE(BoundaryFromContentType("multipart/form-data"));
  EXPECT_FALSE(BoundaryFromContentType("application/json; boundary=x"));
  EXPECT_EQ(*BoundaryFromContentType("multipart/form-data; boundary=\"a b\""), "a b");
  Writer w("vb");
  w.WriteField("v", std::string(100, 'x'));
  w.Close();
  FormLimits lim;
  // A 50-byte value budget against one 100-byte field.
  lim.maxValueBytes = 50;
  auto f = ParseForm(w.Body(), "vb", lim);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "multipart: message too large");
}

// A boundary inside the preamble that does not begin a line opens nothing, however the body
// is cut into pieces: only the body's first bytes or a delimiter after CRLF open the first part.
TEST(MultipartReader, BoundaryInsideThePreambleOpensNothingInAnyChunking) {
  // "pre--XyZ" and "more--XyZ" sit mid-line, so only the "--XyZ" after the blank line opens the
  // single part.
  const std::string body =
      "pre--XyZ\r\nnot a part\r\nmore--XyZ\r\n"
      "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XyZ--\r\n";
  // Every chunk size from whole to 12 moves the cut points across both stray boundaries.
  for (std::size_t chunk = 0; chunk <= 12; ++chunk) {
    SCOPED_TRACE(chunk);
    auto parts = ReadAll(body, "XyZ", chunk);
    ASSERT_TRUE(parts) << parts.error().Text();
    ASSERT_EQ(parts->size(), 1u);
    EXPECT_EQ((*parts)[0].data, "v");
  }
}
