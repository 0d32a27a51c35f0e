#include "modhost/worker/CModuleRequestReceiver.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/lexical_cast.hpp>
#include <cerrno>
#include <cstring>

#include "modhost/common/CommonUtil.h"
#include "modhost/common/Log.h"
#include "modhost/common/ParseUtil.h"
#include "modhost/common/UDSClient.h"
#include "modhost/worker/HeldBytes.h"
#include "modhost/worker/VandWorkerProcessCycle.h"

namespace modhost {

namespace asio = boost::asio;

void CModuleRequestReceiver::ReplyAssembly::Reset() {
  gathered.clear();
  remaining = 0;
  bulkLen = 0;
  total = 0;
  values.clear();
}

std::shared_ptr<CModuleRequestReceiver> CModuleRequestReceiver::create(const std::string& path,
                                                                       const ModuleKey& key,
                                                                       ICModuleHost* host,
                                                                       asio::io_context& io) {
  LogInfo("create " + path + ":" + key.getName() + ":" + key.getVersion(), MH_POS);
  return std::shared_ptr<CModuleRequestReceiver>(new CModuleRequestReceiver(path, key, host, io));
}

CModuleRequestReceiver::CModuleRequestReceiver(const std::string& path, const ModuleKey& key,
                                               ICModuleHost* host, asio::io_context& io)
    : io_(io),
      socket_(io),
      retryTimer_(io),
      heldTimer_(io),
      readBuf_{},
      path_(path),
      key_(key),
      host_(host),
      retryDelay_(std::chrono::milliseconds(GatewayRetryDelayMs())) {
  WordList words;
  BuildPullReq(key_, words);
  pullRequest_ = ToArrayReply(words);
}

CModuleRequestReceiver::~CModuleRequestReceiver() {
  // The last owner is gone, so no completion of this receiver is pending.
  boost::system::error_code ec;
  socket_.close(ec);
}

int CModuleRequestReceiver::start() {
  asio::post(io_, [self = shared_from_this()] {
    if (self->status_.load() != kStopped) {
      self->Connect();
    }
  });
  return 0;
}

void CModuleRequestReceiver::stop() {
  if (status_.exchange(kStopped) == kStopped) {
    return;
  }
  LogInfo("stop receiver " + key_.getName() + ":" + key_.getVersion(), MH_POS);
  asio::post(io_, [self = shared_from_this()] {
    // The gateway may have written requests on the link: a read may already have taken some
    // (its completion runs next, cancelled or not), others wait in the socket. Both are handed
    // on before the link closes, so none is dropped unread.
    self->stoppedGeneration_ = self->generation_;
    ++self->generation_;
    self->retryTimer_.cancel();
    self->heldTimer_.cancel();
    boost::system::error_code ec;
    self->socket_.cancel(ec);
    asio::post(self->io_, [self] { self->DrainAndClose(); });
  });
}

void CModuleRequestReceiver::DrainAndClose() {
  boost::system::error_code ec;
  while (socket_.is_open() && socket_.non_blocking()) {
    const size_t n = socket_.read_some(asio::buffer(readBuf_, sizeof readBuf_), ec);
    if (ec || n == 0) break;
    HandleStoppedBytes(readBuf_, n);
  }
  // A frame begun can never end now. Closed without a shutdown: bytes the gateway writes from
  // here on stay unread, and the close tells it so (the connection is reset), so it takes them
  // back.
  assembly_.Reset();
  CloseSocket(false);
  reading_ = false;
  writing_ = false;
  pullsDue_ = 0;
}

void CModuleRequestReceiver::HandleStoppedBytes(const char* data, size_t n) {
  size_t pos = 0;
  while (pos < n) {
    size_t used = 0;
    const int r = ParseOneMsg(assembly_, data + pos, n - pos, used);
    pos += used;
    if (r == kParseFail) {
      assembly_.Reset();
      return;
    }
    if (r == kParseDone) {
      LogInfo("request read as the receiver stopped, " + key_.getName() + ":" + key_.getVersion(), MH_POS);
      HandleAnswer();
      assembly_.Reset();
    }
  }
}

void CModuleRequestReceiver::SetNotReceive() {
  uint32_t expected = kReceiving;
  status_.compare_exchange_strong(expected, kRefusing);
}

void CModuleRequestReceiver::reconect() {
  const int32_t exiting = vandWorkerExiting.load();
  if (exiting != 0) {
    LogInfo("reconnect, exiting status:" + ToStr(exiting), MH_POS);
    return;
  }
  if (IsNotReceiving()) {
    LogInfo("reconnect skipped, receiver status:" + ToStr(status_.load()), MH_POS);
    return;
  }
  asio::post(io_, [self = shared_from_this()] {
    if (self->IsNotReceiving()) {
      return;
    }
    // A link that is up with its pull outstanding is kept: the gateway may already have
    // written its answer on it, and closing the connection would drop that request unread.
    if (self->socket_.is_open() && self->reading_) {
      LogInfo("reconnect skipped, link up, " + self->key_.getName() + ":" + self->key_.getVersion(),
              MH_POS_AS("reconect"));
      return;
    }
    LogInfo("reconnect", MH_POS_AS("reconect"));
    self->Connect();
  });
}

void CModuleRequestReceiver::Connect() {
  ++generation_;
  const uint64_t generation = generation_;
  retryTimer_.cancel();
  heldTimer_.cancel();
  CloseSocket();
  assembly_.Reset();
  reading_ = false;
  writing_ = false;
  pullsDue_ = 0;
  lineBytes_ = 0;
  asio::local::stream_protocol::endpoint endpoint;
  try {
    endpoint = asio::local::stream_protocol::endpoint(path_);
  } catch (const boost::system::system_error& e) {
    // A path that does not fit a socket address cannot get better.
    LogError(static_cast<uint32_t>(e.code().value()), "gateway path not usable, " + path_ + ": " + e.what(),
             MH_POS);
    return;
  }
  socket_.async_connect(endpoint,
                        [self = shared_from_this(), generation](const boost::system::error_code& ec) {
                          self->onConnect(ec, generation);
                        });
}

void CModuleRequestReceiver::CloseSocket(bool shutdownFirst) {
  if (!socket_.is_open()) {
    return;
  }
  boost::system::error_code ec;
  if (shutdownFirst) {
    socket_.shutdown(Socket::shutdown_both, ec);
    if (ec) {
      LogInfo("sock shutdown fail, " + ec.message(), MH_POS_AS("reconect"));
    }
  }
  socket_.close(ec);
  if (ec) {
    LogInfo("sock close fail, " + ec.message(), MH_POS_AS("reconect"));
  }
}

void CModuleRequestReceiver::onConnect(const boost::system::error_code& ec, uint64_t generation) {
  if (generation != generation_) {
    return;
  }
  if (ec) {
    LogInfo("connect fail," + ec.message(), MH_POS);
    CloseSocket(false);
    ScheduleConnectRetry(generation);
    return;
  }
  uint32_t peerUid = 0;
  if (!UDSClient::PeerAllowed(socket_.native_handle(), peerUid)) {
    LogError(EPERM, path_ + " connect refused, listener runs as uid " + ToStr(peerUid), MH_POS);
    CloseSocket();
    ScheduleConnectRetry(generation);
    return;
  }
  LogInfo("onConnect", MH_POS);
  boost::system::error_code nbError;
  socket_.non_blocking(true, nbError);  // without it, every pull is written through the I/O loop
  doWrite(generation);
  doRead(generation);
}

void CModuleRequestReceiver::ScheduleConnectRetry(uint64_t generation) {
  const int32_t exiting = vandWorkerExiting.load();
  if (IsNotReceiving() || exiting != 0) {
    LogInfo("not start, exiting status:" + ToStr(exiting), MH_POS_AS("doWrite"));
    return;
  }
  LogInfo(
      "connect again in " + ToStr(retryDelay_.count()) + " ms, " + key_.getName() + ":" + key_.getVersion(),
      MH_POS);
  retryTimer_.expires_after(retryDelay_);
  retryTimer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
    if (ec || generation != self->generation_ || self->IsNotReceiving()) {
      return;
    }
    self->Connect();
  });
}

void CModuleRequestReceiver::doWrite(uint64_t generation) {
  const int32_t exiting = vandWorkerExiting.load();
  if (IsNotReceiving() || exiting != 0) {
    LogInfo("not start, exiting status:" + ToStr(exiting), MH_POS);
    return;
  }
  if (writing_) {
    ++pullsDue_;
    return;
  }
  size_t sent = 0;
  if (socket_.non_blocking()) {
    // A pull nearly always fits the socket's buffer: sent here, it needs no
    // completion and no extra turn of the I/O loop.
    boost::system::error_code ec;
    sent = socket_.send(asio::buffer(pullRequest_), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      sent = 0;
    } else if (ec) {
      LogInfo("onWrite fails, msg:" + ec.message(), MH_POS_AS("onWrite"));
      return;
    } else if (sent == pullRequest_.size()) {
      return;
    }
  }
  writing_ = true;
  asio::async_write(socket_, asio::buffer(pullRequest_) + sent,
                    [self = shared_from_this(), generation](const boost::system::error_code& ec, size_t) {
                      self->onWrite(ec, generation);
                    });
}

void CModuleRequestReceiver::onWrite(const boost::system::error_code& ec, uint64_t generation) {
  if (generation != generation_) {
    return;
  }
  writing_ = false;
  if (ec) {
    LogInfo("onWrite fails, msg:" + ec.message(), MH_POS);
    return;
  }
  if (pullsDue_ > 0) {
    --pullsDue_;
    doWrite(generation);
  }
}

void CModuleRequestReceiver::doRead(uint64_t generation) {
  if (reading_) {
    return;
  }
  reading_ = true;
  socket_.async_read_some(
      asio::buffer(readBuf_, sizeof readBuf_),
      [self = shared_from_this(), generation](const boost::system::error_code& ec, size_t n) {
        self->onRead(ec, n, generation);
      });
}

void CModuleRequestReceiver::onRead(const boost::system::error_code& ec, size_t n, uint64_t generation) {
  if (generation != generation_) {
    if (!ec && n > 0 && generation == stoppedGeneration_) HandleStoppedBytes(readBuf_, n);
    return;
  }
  reading_ = false;
  if (ec) {
    // The gateway ended the connection (or it broke): idle until reconect.
    LogInfo("readComplete err:" + ec.message(), MH_POS_AS("readComplete"));
    LogError(static_cast<uint32_t>(ec.value()), "onRead fails:" + ec.message(), MH_POS);
    return;
  }
  NoteLongLines(readBuf_, n);
  size_t pos = 0;
  while (pos < n) {
    size_t used = 0;
    const int r = ParseOneMsg(assembly_, readBuf_ + pos, n - pos, used);
    pos += used;
    if (r == kParseFail) {
      LogInfo("parseOneMsg fail," + ToStr(r), MH_POS);
      assembly_.Reset();
      // The rest of the broken answer cannot be told from the next one:
      // a fresh connection starts clean, with one fresh pull.
      if (!IsNotReceiving() && vandWorkerExiting.load() == 0) {
        LogInfo("reconnect after a broken answer, " + key_.getName() + ":" + key_.getVersion(), MH_POS);
        Connect();
      } else {
        ++generation_;
        CloseSocket();
      }
      return;
    }
    if (r == kParseDone) {
      // The next pull leaves before the request is handed on, so the gateway's next
      // answer is under way while this request is queued; not while the worker's requests
      // hold as many bytes as it may (the gateway keeps the next one meanwhile).
      size_t bytes = 0;
      for (const std::string& v : assembly_.values) {
        bytes += v.size();
      }
      const bool room = HeldBytes::Instance().HasRoom(bytes);
      if (room) {
        doWrite(generation);
      }
      HandleAnswer();
      assembly_.Reset();
      if (!room) {
        PullWhenRoom(generation, true);
      }
    }
  }
  doRead(generation);
}

void CModuleRequestReceiver::PullWhenRoom(uint64_t generation, bool first) {
  if (generation != generation_ || IsNotReceiving()) {
    return;
  }
  if (HeldBytes::Instance().HasRoom(1)) {
    doWrite(generation);
    return;
  }
  if (first) {
    LogInfo("requests of the worker hold " + ToStr(HeldBytes::Instance().Held()) + " bytes, the bound " +
                ToStr(HeldBytes::Instance().Limit()) + ": next pull waits, " + key_.getName() + ":" +
                key_.getVersion(),
            MH_POS);
  }
  heldTimer_.expires_after(kHeldPollInterval);
  heldTimer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
    if (!ec) {
      self->PullWhenRoom(generation, false);
    }
  });
}

void CModuleRequestReceiver::NoteLongLines(const char* data, size_t n) {
  size_t pos = 0;
  while (pos < n) {
    const void* lf = std::memchr(data + pos, '\n', n - pos);
    const size_t end = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - data) : n;
    size_t run = end - pos;  // bytes that end no line
    while (lineBytes_ + run >= kBufferSize) {
      // A whole piece without a line end: the line goes on in the next one.
      run -= kBufferSize - lineBytes_;
      lineBytes_ = 0;
      LogInfo("reach max msg", MH_POS_AS("readComplete"));
      LogInfo("msg trunc, " + ToStr(kBufferSize) + ToStr(kBufferSize), MH_POS_AS("onRead"));
    }
    lineBytes_ += run;
    if (lf != nullptr) {
      lineBytes_ = 0;
      pos = end + 1;
    } else {
      pos = n;
    }
  }
}

void CModuleRequestReceiver::HandleAnswer() {
  RequestPojo request;
  const int rc = parseRequest(std::move(assembly_.values), request);
  if (rc != 0) {
    LogInfo("parseRequest fail," + ToStr(rc), MH_POS_AS("onRead"));
    return;
  }
  request.setModuleName(key_.getName());
  request.setVersion(key_.getVersion());
  if (CheckAndLoadModule()) {
    host_->IncreRef(key_);
    host_->QueueRequest(std::move(request));
    return;
  }
  LogInfo("request drops," + key_.getName() + ", answered 503", MH_POS_AS("onRead"));
  // The answer needs only the request's key and serial number.
  request.setRequestStr(std::string());
  host_->RefuseRequest(request, 503, kUnavailableBody);
}

bool CModuleRequestReceiver::CheckAndLoadModule() {
  const int32_t rc = host_->CheckAndLoadModule(key_);
  if (rc != 0) {
    LogInfo("loadModule fail," + ToStr(rc), MH_POS);
    return false;
  }
  return true;
}

namespace {

// The header line of st.gathered (line end removed) into the state.
int ParseHeader(CModuleRequestReceiver::ReplyAssembly& st) {
  const size_t gatheredSize = st.gathered.size();
  std::string line = st.gathered;
  st.gathered.clear();
  std::string lineEnd;  // as received, written "\\r" and "\\n" so the log line stays one line
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    lineEnd.insert(0, line.back() == '\n' ? "\\n" : "\\r");
    line.pop_back();
  }
  if (line.size() < 2 || (line[0] != '*' && line[0] != '$')) {
    LogInfo("parseCmdLen fails, bytes:" + ToStr(gatheredSize), MH_POS_AS("ParseOneMsg"));
    return CModuleRequestReceiver::kParseFail;
  }
  int64_t value = 0;
  try {
    value = ParseInt(line);
  } catch (const std::exception&) {
    LogInfo("parseCmdLen fails, not a number, bytes:" + ToStr(gatheredSize), MH_POS_AS("ParseOneMsg"));
    return CModuleRequestReceiver::kParseFail;
  }
  if (line[0] == '*') {
    // A new array starts a new answer.
    st.values.clear();
    st.bulkLen = 0;
    st.total = 0;
    st.remaining = value;
    if (value < 1 || value > CModuleRequestReceiver::kMaxAnswerValues) {
      LogInfo("parseCmdLen fails, bytes:" + ToStr(gatheredSize), MH_POS_AS("ParseOneMsg"));
      return CModuleRequestReceiver::kParseFail;
    }
    if (LogEnabled(kLogInfo)) {
      LogInfo("ArrayReply:" + line + lineEnd + ":" + ToStr(value), MH_POS_AS("ParseOneMsg"));
    }
    return CModuleRequestReceiver::kParseMore;
  }
  if (st.remaining < 1) {
    LogInfo("parseCmdLen fails, bytes:" + ToStr(gatheredSize), MH_POS_AS("ParseOneMsg"));
    return CModuleRequestReceiver::kParseFail;
  }
  if (value < 1 || value > CModuleRequestReceiver::kMaxAnswerBytes - st.total) {
    LogInfo("bulk length fails:" + ToStr(value), MH_POS_AS("ParseOneMsg"));
    return CModuleRequestReceiver::kParseFail;
  }
  st.total += value;
  st.bulkLen = value;
  return CModuleRequestReceiver::kParseMore;
}

}  // namespace

int CModuleRequestReceiver::ParseOneMsg(ReplyAssembly& st, const char* data, size_t size, size_t& used) {
  used = 0;
  while (used < size) {
    if (st.bulkLen > 0) {
      // A value: exactly its announced bytes, then CRLF.
      const size_t want = static_cast<size_t>(st.bulkLen) + 2;
      const size_t take = std::min(want - st.gathered.size(), size - used);
      st.gathered.append(data + used, take);
      used += take;
      if (st.gathered.size() < want) {
        continue;
      }
      if (st.gathered[want - 2] != '\r' || st.gathered[want - 1] != '\n') {
        LogInfo("value not ended by CRLF, length:" + ToStr(st.bulkLen), MH_POS);
        return kParseFail;
      }
      st.gathered.resize(want - 2);
      if (st.values.size() < 3 && LogEnabled(kLogInfo)) {
        LogInfo("Receiv:" + st.gathered, MH_POS);
      }
      st.values.push_back(std::move(st.gathered));
      st.gathered.clear();
      st.bulkLen = 0;
      --st.remaining;
      if (st.remaining == 0) {
        return kParseDone;
      }
      continue;
    }
    // A header line, up to its line feed.
    const char* start = data + used;
    const void* lf = std::memchr(start, '\n', size - used);
    const size_t take =
        lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - start) + 1 : size - used;
    if (st.gathered.size() + take > kMaxHeaderLine) {
      LogInfo("header line too long, bytes:" + ToStr(st.gathered.size() + take), MH_POS);
      return kParseFail;
    }
    st.gathered.append(start, take);
    used += take;
    if (lf == nullptr) {
      continue;
    }
    const int r = ParseHeader(st);
    if (r != kParseMore) {
      return r;
    }
  }
  return kParseMore;
}

int CModuleRequestReceiver::parseRequest(std::vector<std::string> values, RequestPojo& request) {
  if (values.size() < 4) {
    LogInfo("CModuleRequestReceiver::parseRequest input param error", MH_POS);
    return -1;
  }
  if (values[0] != "message") {
    LogInfo("cmd not ok" + values[0], MH_POS);
    return -1;
  }
  if (LogEnabled(kLogInfo)) {
    LogInfo("CModuleRequestReceiver::parseRequest, " + values[1], MH_POS);
  }
  request.setSerialNo(values[2]);
  request.setRequestStr(std::move(values[3]));
  return 0;
}

}  // namespace modhost
