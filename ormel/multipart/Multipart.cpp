/*
 * Builds and parses multipart bodies. Writer appends each part to one in-memory string, with
 * boundary lines between parts and a closing line added by Close. Reader is a push parser: Feed
 * accepts the body in pieces of any size, keeps only an unfinished tail in buf_, and runs a state
 * machine (preamble, delimiter line, headers, data, end) that reports parts through callbacks. A
 * failing callback or malformed input leaves it failed for good. ParseForm connects a Reader to
 * FormBuilder, which collects plain fields as strings and keeps files in memory until a shared
 * budget runs out, then spills them to temporary files.
 */
#include "ormel/multipart/Multipart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

namespace ormel::multipart {

namespace {

// ASCII case-insensitive comparison, used to match header names.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Strips only blanks and tabs at the front, but also CR and LF at the back.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Splits "type; a=b; c=\"d\"" into the type and its parameters (names in lower case).
std::pair<std::string, std::map<std::string, std::string>> ParseParams(std::string_view v) {
  std::map<std::string, std::string> params;
  // Without a ';', substr(0, npos) takes the whole value as the type.
  std::size_t semi = v.find(';');
  std::string type(Trim(v.substr(0, semi)));
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  std::size_t i = semi == std::string_view::npos ? v.size() : semi + 1;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ';')) ++i;
    std::size_t eq = v.find('=', i);
    // A trailing fragment with no '=' is dropped.
    if (eq == std::string_view::npos) break;
    std::string name(Trim(v.substr(i, eq - i)));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    i = eq + 1;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') {
        // A backslash takes the next byte literally, so the quoted a\"b yields a"b. A backslash as
        // the very last byte is kept as is.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value.push_back(v[i++]);
      }
      if (i < v.size()) ++i;  // closing quote
    } else {
      std::size_t end = v.find(';', i);
      if (end == std::string_view::npos) end = v.size();
      value = std::string(Trim(v.substr(i, end - i)));
      i = end;
    }
    // emplace keeps the first value when a parameter name repeats.
    if (!name.empty()) params.emplace(std::move(name), std::move(value));
  }
  return {std::move(type), std::move(params)};
}

// Escapes quotes and backslashes for use inside a quoted header value.
std::string Quote(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\r' || c == '\n') continue;  // never break the header line
    out.push_back(c);
  }
  return out;
}

std::string RandomBoundary() {
  static const char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string b;
  // Produces 30 lower-case hex characters, well inside the 70-character limit checked by
  // BoundaryFromContentType.
  for (int i = 0; i < 30; ++i) b.push_back(kHex[rd() % 16]);
  return b;
}

}  // namespace

// Names match regardless of case, and the first field wins when a name repeats.
std::string PartHeader::Get(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (IEquals(k, name)) return v;
  return {};
}

Disposition ParseDisposition(std::string_view value) {
  auto [type, params] = ParseParams(value);
  Disposition d;
  d.type = type;
  if (auto it = params.find("name"); it != params.end()) d.name = it->second;
  // hasFilename is set even for filename="", which still makes FormBuilder treat the part as a
  // file.
  if (auto it = params.find("filename"); it != params.end()) {
    d.filename = it->second;
    d.hasFilename = true;
    // Only the last path element of a client's file name is kept.
    if (auto slash = d.filename.find_last_of("/\\"); slash != std::string::npos)
      d.filename.erase(0, slash + 1);
  }
  return d;
}

Result<std::string> BoundaryFromContentType(std::string_view contentType) {
  auto [type, params] = ParseParams(contentType);
  // ParseParams lower-cases the type, so "Multipart/Form-Data" is accepted.
  if (type.rfind("multipart/", 0) != 0) return Fail("multipart: content type is not multipart");
  auto it = params.find("boundary");
  if (it == params.end() || it->second.empty()) return Fail("multipart: no boundary in content type");
  // 70 characters is the boundary length limit of RFC 2046.
  if (it->second.size() > 70) return Fail("multipart: boundary too long");
  return it->second;
}

// ---- Writer -------------------------------------------------------------------------------

Writer::Writer() : boundary_(RandomBoundary()) {}
Writer::Writer(std::string boundary) : boundary_(std::move(boundary)) {}

std::string Writer::FormDataContentType() const {
  std::string b = boundary_;
  // A boundary containing a tspecial or a space is quoted, so "a b" becomes boundary="a b".
  bool quote = b.find_first_of("()<>@,;:\\\"/[]?= ") != std::string::npos;
  return "multipart/form-data; boundary=" + (quote ? "\"" + b + "\"" : b);
}

// Only the first part starts at offset 0 without a CRLF. For later parts the leading CRLF belongs
// to the delimiter, not to the previous part's content.
void Writer::BeginPart() { body_.append(body_.empty() ? "--" : "\r\n--").append(boundary_).append("\r\n"); }

void Writer::WritePart(const PartHeader& header, std::string_view content) {
  // Parts written after Close are silently ignored.
  if (closed_) return;
  BeginPart();
  // Header values are written as given. Only WriteField and WriteFile quote the names they insert.
  for (const auto& [k, v] : header.fields) body_.append(k).append(": ").append(v).append("\r\n");
  body_.append("\r\n").append(content);
}

void Writer::WriteField(std::string_view name, std::string_view value) {
  PartHeader h;
  h.Add("Content-Disposition", "form-data; name=\"" + Quote(name) + "\"");
  WritePart(h, value);
}

void Writer::WriteFile(std::string_view field, std::string_view filename, std::string_view content,
                       std::string_view contentType) {
  PartHeader h;
  h.Add("Content-Disposition",
        "form-data; name=\"" + Quote(field) + "\"; filename=\"" + Quote(filename) + "\"");
  h.Add("Content-Type", std::string(contentType));
  WritePart(h, content);
}

Status Writer::WriteFileFromPath(std::string_view field, std::string_view filename, const std::string& path,
                                 std::string_view contentType) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": " + std::strerror(errno));
  // The whole file is read into memory before the part is added.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail("read " + path + " failed");
  WriteFile(field, filename, content, contentType);
  return Ok();
}

void Writer::Close() {
  if (closed_) return;
  // A writer with no parts closes to just "--boundary--\r\n".
  if (body_.empty())
    body_.append("--").append(boundary_).append("--\r\n");
  else
    body_.append("\r\n--").append(boundary_).append("--\r\n");
  closed_ = true;
}

// ---- Reader -------------------------------------------------------------------------------

Reader::Reader(std::string boundary, Callbacks cb, ReaderLimits limits)
    : dashBoundary_("--" + boundary), delimiter_("\r\n--" + boundary), cb_(std::move(cb)), limits_(limits) {}

// Every parse failure passes through here, so later Feed and Finish calls see the Failed state.
Status Reader::Fail(std::string text) {
  state_ = State::Failed;
  return ormel::Fail(std::move(text));
}

Status Reader::Feed(std::string_view bytes) {
  if (state_ == State::Failed) return ormel::Fail("multipart: reader failed before");
  // Bytes after the closing delimiter (the epilogue) are ignored.
  if (state_ == State::End) return Ok();  // epilogue
  std::size_t consumed = 0;
  // With nothing buffered, the input is parsed in place and only its unconsumed tail is copied.
  // Otherwise it is appended to the held tail, and the consumed prefix is erased afterwards.
  if (buf_.empty()) {
    auto st = Process(bytes, consumed);
    if (!st) return st;
    buf_.assign(bytes.substr(consumed));
  } else {
    buf_.append(bytes);
    auto st = Process(buf_, consumed);
    if (!st) return st;
    buf_.erase(0, consumed);
  }
  // Drops any tail that is left once the closing delimiter has been read.
  if (state_ == State::End) buf_.clear();
  return Ok();
}

Status Reader::Finish() {
  if (state_ == State::End) return Ok();
  if (state_ == State::Failed) return ormel::Fail("multipart: reader failed before");
  // Ending before the closing delimiter is a failure, and any later call then reports "failed
  // before".
  state_ = State::Failed;
  return ormel::Fail("multipart: unexpected end of body");
}

// pos advances over consumed bytes. Each state returns Ok when it needs more input, leaving pos at
// the first byte that must be kept.
Status Reader::Process(std::string_view w, std::size_t& pos) {
  for (;;) {
    switch (state_) {
      case State::Preamble: {
        // The first delimiter may open the body (at its very first byte, however the body is
        // cut into pieces) or follow a preamble line.
        if (atBodyStart_) {
          const std::string_view head = w.substr(pos, dashBoundary_.size());
          // Input shorter than "--boundary" that still matches its beginning waits for more bytes,
          // for example "--bo" when the boundary is "boundary".
          if (head.size() < dashBoundary_.size() && std::string_view(dashBoundary_).starts_with(head))
            return Ok();
          atBodyStart_ = false;
          if (head == dashBoundary_) {
            pos += dashBoundary_.size();
            state_ = State::AfterDelimiter;
            break;
          }
        }
        std::size_t f = w.find(delimiter_, pos);
        if (f == std::string_view::npos) {
          // Keep a possible beginning of the delimiter.
          if (w.size() - pos > delimiter_.size()) pos = w.size() - delimiter_.size();
          if (w.size() > (1u << 20) && pos == 0) return Fail("multipart: no delimiter found");
          return Ok();
        }
        pos = f + delimiter_.size();
        state_ = State::AfterDelimiter;
        break;
      }
      case State::AfterDelimiter: {
        // Two bytes are needed to tell "--" (end of body) apart from whitespace followed by CRLF.
        if (w.size() - pos < 2) return Ok();
        // "--" right after a delimiter closes the body, and an open part is ended before that.
        if (w.compare(pos, 2, "--") == 0) {
          pos += 2;
          if (inPart_) {
            inPart_ = false;
            if (cb_.onPartEnd)
              if (auto st = cb_.onPartEnd(); !st) return Fail(st.error().Text());
          }
          state_ = State::End;
          return Ok();
        }
        // Optional linear white space, then CRLF.
        std::size_t i = pos;
        while (i < w.size() && (w[i] == ' ' || w[i] == '\t')) ++i;
        if (w.size() - i < 2) {
          // A run of over 1024 blanks with no CRLF after it fails, so the held tail cannot grow
          // without bound.
          if (i - pos > 1024) return Fail("multipart: malformed delimiter line");
          return Ok();
        }
        if (w.compare(i, 2, "\r\n") != 0) return Fail("multipart: malformed delimiter line");
        pos = i + 2;
        if (inPart_) {
          inPart_ = false;
          if (cb_.onPartEnd)
            if (auto st = cb_.onPartEnd(); !st) return Fail(st.error().Text());
        }
        // Counts each delimiter line that opens a part, so the part just past maxParts fails
        // before its headers are read.
        if (++parts_ > limits_.maxParts) return Fail("multipart: too many parts");
        state_ = State::Headers;
        break;
      }
      case State::Headers: {
        PartHeader h;
        std::size_t end;
        // A CRLF right away means the part has an empty header block.
        if (w.size() - pos >= 2 && w.compare(pos, 2, "\r\n") == 0) {
          end = pos;  // no header fields
        } else {
          end = w.find("\r\n\r\n", pos);
          if (end == std::string_view::npos) {
            // While the blank line is still missing, the pending header bytes are capped at
            // maxHeaderBytes.
            if (w.size() - pos > limits_.maxHeaderBytes) return Fail("multipart: part header too large");
            return Ok();
          }
          if (end - pos > limits_.maxHeaderBytes) return Fail("multipart: part header too large");
          std::string_view block = w.substr(pos, end - pos);
          std::size_t ls = 0;
          // Every CRLF-separated line must contain a colon; the name is what lies before it and
          // the trimmed rest is the value.
          while (ls <= block.size()) {
            std::size_t le = block.find("\r\n", ls);
            if (le == std::string_view::npos) le = block.size();
            std::string_view line = block.substr(ls, le - ls);
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) return Fail("multipart: malformed part header");
            const std::string_view name = Trim(line.substr(0, colon));
            if (name.empty()) return Fail("multipart: malformed part header");  // blanks only
            h.Add(std::string(name), std::string(Trim(line.substr(colon + 1))));
            ls = le + 2;
          }
          // Moves end past the first CRLF of the blank line, so pos = end + 2 lands just after the
          // CRLFCRLF. In the no-field case end is pos and only one CRLF is skipped.
          end += 2;
        }
        pos = end + 2;
        inPart_ = true;
        if (cb_.onPartBegin)
          if (auto st = cb_.onPartBegin(h); !st) return Fail(st.error().Text());
        state_ = State::Data;
        break;
      }
      case State::Data: {
        std::size_t f = w.find(delimiter_, pos);
        if (f == std::string_view::npos) {
          // No full delimiter has been found yet, so at most delimiter_.size()-1 trailing bytes
          // could be its beginning.
          std::size_t keep = std::min(w.size() - pos, delimiter_.size() - 1);
          // Only a tail that could begin the delimiter needs keeping.
          std::size_t safe = w.size() - keep;
          // Within that tail, data is held back only from the first CR, because the delimiter
          // starts with CR. For example, with delimiter "\r\n--b" and window "xy\r\n-", "xy" is
          // emitted and "\r\n-" is kept.
          std::size_t cr = w.find('\r', safe);
          std::size_t emitEnd = cr == std::string_view::npos ? w.size() : cr;
          if (emitEnd > pos && cb_.onPartData)
            if (auto st = cb_.onPartData(w.substr(pos, emitEnd - pos)); !st) return Fail(st.error().Text());
          pos = std::max(pos, emitEnd);
          return Ok();
        }
        // The CRLF before the boundary belongs to the delimiter and is never passed to onPartData.
        if (f > pos && cb_.onPartData)
          if (auto st = cb_.onPartData(w.substr(pos, f - pos)); !st) return Fail(st.error().Text());
        pos = f + delimiter_.size();
        state_ = State::AfterDelimiter;
        break;
      }
      case State::End:
      case State::Failed:
        return Ok();
    }
  }
}

// ---- Form ---------------------------------------------------------------------------------

Result<std::string> FileHeader::ReadAll() const {
  // Files that stayed in memory are returned from content_; spilled ones are read back from their
  // temporary file.
  if (InMemory()) return content_;
  std::ifstream in(tmpPath_, std::ios::binary);
  if (!in) return Fail("open " + tmpPath_ + ": " + std::strerror(errno));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates or truncates path with mode 0644 and copies spilled content in 64 KiB reads, retrying
// reads and writes that a signal interrupted.
Status FileHeader::SaveTo(const std::string& path) const {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  auto writeAll = [&](const char* p, std::size_t n) -> bool {
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  };
  bool ok = true;
  if (InMemory()) {
    ok = writeAll(content_.data(), content_.size());
  } else {
    int in = ::open(tmpPath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) ok = false;
    char buf[64 * 1024];
    while (ok) {
      ssize_t r = ::read(in, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        ok = r == 0;
        break;
      }
      ok = writeAll(buf, static_cast<std::size_t>(r));
    }
    if (in >= 0) ::close(in);
  }
  int err = errno;
  // An error from close is reported only when the copy itself succeeded, so an earlier errno is
  // not overwritten.
  if (::close(fd) != 0 && ok) ok = false, err = errno;
  if (!ok) return Fail("write " + path + ": " + std::strerror(err));
  return Ok();
}

// Collects the Reader's callbacks into a Form, one part at a time, since the Reader always calls
// Begin, Data and End in that order.
class FormBuilder {
 public:
  explicit FormBuilder(const FormLimits& l) : limits_(l) {}

  Status Begin(const PartHeader& h) {
    // A part without Content-Disposition parses to an empty name and no filename, so it becomes a
    // plain value stored under "".
    auto d = ParseDisposition(h.Get("Content-Disposition"));
    name_ = d.name;
    isFile_ = d.hasFilename;
    value_.clear();
    if (isFile_) {
      file_ = FileHeader{};
      file_.Filename = d.filename;
      file_.Header = h;
      fd_ = -1;
    }
    return Ok();
  }

  Status Data(std::string_view b) {
    if (!isFile_) {
      valueBytes_ += b.size();
      // valueBytes_ is never reset between parts, so maxValueBytes limits the total of all plain
      // values in the form.
      if (valueBytes_ > limits_.maxValueBytes) return Fail("multipart: message too large");
      value_.append(b);
      return Ok();
    }
    file_.Size += static_cast<std::int64_t>(b.size());
    // memory_ counts the files already kept in memory. For example, with maxMemory at 10 MiB and 8
    // MiB already held, a file spills once its own bytes pass 2 MiB.
    if (fd_ < 0 && memory_ + file_.content_.size() + b.size() <= limits_.maxMemory) {
      file_.content_.append(b);
      return Ok();
    }
    if (fd_ < 0) {
      // Spill first writes the bytes buffered so far to the file, so the byte order is preserved.
      if (auto st = Spill(); !st) return st;
    }
    while (!b.empty()) {
      ssize_t w = ::write(fd_, b.data(), b.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(std::string("multipart: write temporary file: ") + std::strerror(errno));
      }
      b.remove_prefix(static_cast<std::size_t>(w));
    }
    return Ok();
  }

  Status End() {
    if (!isFile_) {
      form_.Value[name_].push_back(std::move(value_));
      value_.clear();
      return Ok();
    }
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    } else {
      // Only files kept in memory count toward memory_; spilled files use none of the budget.
      memory_ += file_.content_.size();
    }
    form_.File[name_].push_back(std::move(file_));
    return Ok();
  }

  Form Take() { return std::move(form_); }
  // Closes a temporary file left open when parsing stopped in the middle of a part.
  ~FormBuilder() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  Status Spill() {
    std::string dir = limits_.tmpDir;
    if (dir.empty()) {
      const char* t = std::getenv("TMPDIR");
      // The directory is taken from the limits first, then TMPDIR, then /tmp.
      dir = t && *t ? t : "/tmp";
    }
    std::string tmpl = dir + "/multipart-XXXXXX";
    // mkostemp replaces XXXXXX inside tmpl, so tmpl then holds the real path.
    fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd_ < 0) return Fail("multipart: create temporary file in " + dir + ": " + std::strerror(errno));
    file_.tmpPath_ = tmpl;
    // A shared_ptr used only for its deleter: the file is unlinked when the last FileHeader
    // sharing this guard is destroyed.
    file_.tmpGuard_ = std::shared_ptr<void>(nullptr, [p = tmpl](void*) { ::unlink(p.c_str()); });
    const std::string& c = file_.content_;
    std::size_t off = 0;
    while (off < c.size()) {
      ssize_t w = ::write(fd_, c.data() + off, c.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(std::string("multipart: write temporary file: ") + std::strerror(errno));
      }
      off += static_cast<std::size_t>(w);
    }
    file_.content_.clear();
    // Releases the buffer so that a spilled file holds no memory.
    file_.content_.shrink_to_fit();
    return Ok();
  }

  FormLimits limits_;
  Form form_;
  std::string name_;
  bool isFile_ = false;
  std::string value_;
  std::size_t valueBytes_ = 0;
  std::size_t memory_ = 0;
  FileHeader file_;
  int fd_ = -1;
};

Result<Form> ParseForm(std::string_view body, std::string_view boundary, const FormLimits& limits) {
  FormBuilder fb(limits);
  // The callbacks capture fb by reference, and both fb and the Reader live only for this call.
  Reader r(std::string(boundary),
           Reader::Callbacks{[&](const PartHeader& h) { return fb.Begin(h); },
                             [&](std::string_view d) { return fb.Data(d); }, [&] { return fb.End(); }},
           limits.reader);
  if (auto st = r.Feed(body); !st) return Fail(st.error());
  // Finish fails unless the closing delimiter was seen in the body.
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return fb.Take();
}

}  // namespace ormel::multipart
