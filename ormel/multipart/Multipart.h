// multipart/form-data bodies: a writer that builds them and an incremental reader that
// takes them apart, plus a form parser that keeps large uploads in temporary files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormel/result/Result.h"

namespace ormel::multipart {

// Header fields of one part, names as received; look-up ignores case.
struct PartHeader {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string Get(std::string_view name) const;  // first value, empty when absent
  void Add(std::string name, std::string value) { fields.emplace_back(std::move(name), std::move(value)); }
};

// The "name" and "filename" parameters of a part's Content-Disposition.
struct Disposition {
  std::string type;  // "form-data", "attachment", ...
  std::string name;
  std::string filename;
  bool hasFilename = false;
};
Disposition ParseDisposition(std::string_view value);

// The boundary parameter of a "multipart/..." content type; error when there is none.
Result<std::string> BoundaryFromContentType(std::string_view contentType);

// ---- Writer -------------------------------------------------------------------------------

// Builds a multipart/form-data body in memory.
class Writer {
 public:
  Writer();                               // random boundary
  explicit Writer(std::string boundary);  // fixed boundary (1..70 characters)
  const std::string& Boundary() const { return boundary_; }
  // "multipart/form-data; boundary=..."
  std::string FormDataContentType() const;
  // A plain field.
  void WriteField(std::string_view name, std::string_view value);
  // A file field with the given file name and content ("application/octet-stream" unless given).
  void WriteFile(std::string_view field, std::string_view filename, std::string_view content,
                 std::string_view contentType = "application/octet-stream");
  // A file field read from a path on disk.
  Status WriteFileFromPath(std::string_view field, std::string_view filename, const std::string& path,
                           std::string_view contentType = "application/octet-stream");
  // A part with the given header fields and content.
  void WritePart(const PartHeader& header, std::string_view content);
  // Ends the body; no part may follow.
  void Close();
  // The body so far (complete after Close).
  const std::string& Body() const { return body_; }
  std::string TakeBody() { return std::move(body_); }

 private:
  void BeginPart();
  std::string boundary_;
  std::string body_;
  bool closed_ = false;
};

// ---- Reader -------------------------------------------------------------------------------

struct ReaderLimits {
  std::size_t maxHeaderBytes = 16 * 1024;  // one part's header block
  std::size_t maxParts = 10000;
};

// An incremental reader: feed the body in pieces of any size; the callbacks see each part's
// header, its data in pieces, and its end, in order.
class Reader {
 public:
  struct Callbacks {
    std::function<Status(const PartHeader&)> onPartBegin;
    std::function<Status(std::string_view)> onPartData;
    std::function<Status()> onPartEnd;
  };
  Reader(std::string boundary, Callbacks cb, ReaderLimits limits = {});
  // Takes the next bytes of the body. An error ends the reading for good.
  Status Feed(std::string_view bytes);
  // The body has ended: error unless the closing delimiter was read.
  Status Finish();
  bool Done() const { return state_ == State::End; }

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Data, End, Failed };
  Status Process(std::string_view work, std::size_t& consumed);
  Status Fail(std::string text);
  std::string dashBoundary_;  // "--" + boundary
  std::string delimiter_;     // "\r\n--" + boundary
  Callbacks cb_;
  ReaderLimits limits_;
  State state_ = State::Preamble;
  std::string buf_;
  std::size_t parts_ = 0;
  bool inPart_ = false;
  bool atBodyStart_ = true;  // no byte of the body taken yet
};

// ---- Form ---------------------------------------------------------------------------------

// One uploaded file: in memory, or in a temporary file once the form's memory budget is spent.
class FileHeader {
 public:
  std::string Filename;
  PartHeader Header;
  std::int64_t Size = 0;

  bool InMemory() const { return tmpPath_.empty(); }
  const std::string& TempPath() const { return tmpPath_; }
  // The whole content (read from the temporary file when there).
  Result<std::string> ReadAll() const;
  // Copies the content to `path` (created or emptied, mode 0644).
  Status SaveTo(const std::string& path) const;

 private:
  friend class FormBuilder;
  std::string content_;
  std::string tmpPath_;
  std::shared_ptr<void> tmpGuard_;  // removes the temporary file with its last copy
};

struct Form {
  std::map<std::string, std::vector<std::string>> Value;
  std::map<std::string, std::vector<FileHeader>> File;
};

struct FormLimits {
  std::size_t maxMemory = 32 << 20;      // file content kept in memory
  std::size_t maxValueBytes = 10 << 20;  // all plain values together
  std::string tmpDir;                    // temporary files; TMPDIR or /tmp when empty
  ReaderLimits reader;
};

// Parses a whole multipart/form-data body.
Result<Form> ParseForm(std::string_view body, std::string_view boundary, const FormLimits& limits = {});

}  // namespace ormel::multipart
