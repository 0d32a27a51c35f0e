#include "ormel/webbeans/Server.h"

#include <execinfo.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <list>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "ormel/ssl/sslauth/TlsReport.h"
#include "ormel/webbeans/AccessLine.h"
#include "ormel/webbeans/Context.h"

namespace ormel::webbeans {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Literals as views: their lengths are known when compiled, not counted per answer.
using namespace std::string_view_literals;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// Operations awaited directly by the connection's coroutine, without a coroutine frame each.
constexpr auto kDirect = asio::as_tuple(asio::deferred);

// ---- output helpers ---------------------------------------------------------------------

namespace {

void WriteFd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::mutex g_stdoutMu;

void PrintLine(const std::string& s) {
  std::lock_guard lk(g_stdoutMu);
  std::fflush(stdout);
  WriteFd(STDOUT_FILENO, s);
}

std::string_view LogTimeNow() {
  thread_local std::time_t last = 0;
  thread_local char text[32];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    std::tm tm{};
    localtime_r(&now, &tm);
    len = std::strftime(text, sizeof text, "%Y/%m/%d - %H:%M:%S", &tm);
  }
  return {text, len};
}

struct AccessBuffer {
  std::string text;
};
AccessBuffer& ThreadAccessBuffer() {
  thread_local AccessBuffer b;
  return b;
}

// Access lines of answers written by threads outside the pool (an answer sent by the thread that
// completed it), flushed by the I/O threads' watchdogs.
std::mutex g_foreignMu;
std::string g_foreign;

void FormatAccessLine(std::string& b, int status, Clock::duration latency, std::string_view client,
                      std::string_view method, std::string_view path,
                      const std::vector<std::string>& errors) {
  AppendAccessLine(b, LogTimeNow(), status, std::chrono::duration_cast<std::chrono::nanoseconds>(latency),
                   client, method, path, errors);
}

void AccessLine(int status, Clock::duration latency, std::string_view client, std::string_view method,
                std::string_view path, const std::vector<std::string>& errors) {
  if (OnIoThread()) {
    auto& b = ThreadAccessBuffer().text;
    FormatAccessLine(b, status, latency, client, method, path, errors);
    if (b.size() > 16 * 1024) FlushAccessLog();
    return;
  }
  std::lock_guard lk(g_foreignMu);
  FormatAccessLine(g_foreign, status, latency, client, method, path, errors);
  if (g_foreign.size() > 16 * 1024) {
    std::lock_guard olk(g_stdoutMu);
    std::fflush(stdout);
    WriteFd(STDOUT_FILENO, g_foreign);
    g_foreign.clear();
  }
}

void RecoveryReport(std::string_view what) {
  std::string out = fmt::format("[Recovery] {} panic recovered:\n{}\n", LogTimeNow(), what);
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** syms = ::backtrace_symbols(frames, n);
  for (int i = 0; syms && i < n; ++i) out.append(syms[i]).push_back('\n');
  std::free(syms);
  std::lock_guard lk(g_stdoutMu);
  WriteFd(STDERR_FILENO, out);
}

}  // namespace

void FlushForeignAccessLines() {
  std::lock_guard lk(g_foreignMu);
  if (g_foreign.empty()) return;
  {
    std::lock_guard olk(g_stdoutMu);
    std::fflush(stdout);
    WriteFd(STDOUT_FILENO, g_foreign);
  }
  g_foreign.clear();
}

void FlushAccessLog() {
  auto& b = ThreadAccessBuffer().text;
  if (b.empty()) return;
  {
    std::lock_guard lk(g_stdoutMu);
    std::fflush(stdout);
    WriteFd(STDOUT_FILENO, b);
  }
  b.clear();
}

// ---- engine -------------------------------------------------------------------------------

namespace {
std::atomic<std::uint64_t> g_engineIds{1};
struct CachedTree {
  std::uint64_t engine = 0;
  std::uint64_t version = 0;
  std::shared_ptr<const Router> tree;
};
}  // namespace

Engine::Engine(std::unique_ptr<Router> r) : id_(g_engineIds.fetch_add(1)), current_(std::move(r)) {}

Status Engine::Add(Method m, const std::string& pattern, webapp::Handler h, webapp::Filters f) {
  std::lock_guard lk(mu_);
  auto next = current_->Clone();
  if (auto st = next->Add(m, pattern, std::move(h), std::move(f)); !st) return st;
  current_ = std::move(next);
  version_.fetch_add(1, std::memory_order_release);
  return Ok();
}

void Engine::SetNoRoute(webapp::Handler h) {
  noRoute_.store(h ? std::make_shared<const webapp::Handler>(std::move(h)) : nullptr);
}

const Router& Engine::Current() {
  thread_local std::vector<CachedTree> cache;
  const std::uint64_t v = version_.load(std::memory_order_acquire);
  for (auto& c : cache) {
    if (c.engine != id_) continue;
    if (c.version != v) {
      std::lock_guard lk(mu_);
      c.tree = current_;
      c.version = version_.load(std::memory_order_relaxed);
    }
    return *c.tree;
  }
  if (cache.size() >= 16) cache.erase(cache.begin());
  std::lock_guard lk(mu_);
  cache.push_back({id_, version_.load(std::memory_order_relaxed), current_});
  return *cache.back().tree;
}

// ---- pending answers ---------------------------------------------------------------------

class SessionCore;

class AnswerState final : public webapp::PendingAnswer, public std::enable_shared_from_this<AnswerState> {
 public:
  AnswerState(std::shared_ptr<PostGate> gate, std::weak_ptr<SessionCore> session)
      : gate_(std::move(gate)), session_(std::move(session)) {}

  bool Complete(std::function<void(webapp::WebContext&)> write) override;
  bool CompleteHere(std::function<void(webapp::WebContext&)> write) override;
  using webapp::PendingAnswer::Complete;
  bool ClientGone() const override { return gone_.load(); }
  void OnClientGone(std::function<void()> fn) override {
    {
      std::lock_guard lk(mu_);
      if (!goneFired_) {
        onGone_ = std::move(fn);
        return;
      }
    }
    if (fn) fn();
  }
  void ExpiresAfter(std::chrono::milliseconds d, std::function<void(webapp::WebContext&)> onTimeout) override;

  // Thread of the connection only.
  void MarkGone() {
    gone_ = true;
    std::function<void()> cb;
    {
      std::lock_guard lk(mu_);
      goneFired_ = true;
      cb.swap(onGone_);
    }
    if (cb) cb();
  }
  bool Completed() const { return completed_.load(); }
  // Keeps the connection (and so the request's context) alive while the holder runs.
  std::shared_ptr<SessionCore> Hold() const { return session_.lock(); }
  // Ends the answer without a write (the handler failed after suspending).
  void Abandon() {
    std::lock_guard lk(mu_);
    completed_ = true;
  }
  std::function<void(webapp::WebContext&)> TakeWrite() {
    std::lock_guard lk(mu_);
    return std::move(write_);
  }

 private:
  std::shared_ptr<PostGate> gate_;
  std::weak_ptr<SessionCore> session_;
  // Stores the write; false when the answer was completed before.
  bool Store(std::function<void(webapp::WebContext&)>& write);
  // Has the connection's thread write the answer.
  void PostWake();

  std::atomic<bool> completed_{false};
  std::atomic<bool> gone_{false};
  std::atomic<bool> expires_{false};  // an expiry was asked for: completed on the connection's thread
  std::mutex mu_;
  std::function<void(webapp::WebContext&)> write_;
  std::function<void()> onGone_;
  bool goneFired_ = false;
};

// What pending answers reach of a connection.
class SessionCore : public Watched, public RequestCarrier {
 public:
  // Writes the completed answer `a` on the calling thread when the connection waits for it idle;
  // false when it does not (the caller then wakes the connection's thread).
  virtual bool AnswerHere(AnswerState* a) = 0;
  virtual void Wake(const AnswerState* a) = 0;
  virtual void ArmExpiry(const std::shared_ptr<AnswerState>& a, std::chrono::milliseconds d,
                         std::function<void(webapp::WebContext&)> fn) = 0;
  // Connection's thread: ends the connection when it still reads a body whose last bytes came at
  // `upTo` or before (room for bodies is made from it).
  virtual void CutUpload(Clock::time_point upTo) = 0;
  // Of an upload in progress, for the room-making thread: the bytes it holds and when its last
  // bytes came (set by the connection's thread).
  std::atomic<std::uint64_t> uploadHeld{0};
  std::atomic<Clock::time_point> uploadLastByte{Clock::time_point{}};
};

bool AnswerState::Store(std::function<void(webapp::WebContext&)>& write) {
  if (gone_.load()) return false;
  // The write is stored before the answer counts as completed.
  std::lock_guard lk(mu_);
  if (completed_.load()) return false;
  write_ = std::move(write);
  completed_.store(true);
  return true;
}

void AnswerState::PostWake() {
  gate_->Post([s = session_, self = shared_from_this()] {
    if (auto sp = s.lock()) sp->Wake(self.get());
  });
}

bool AnswerState::Complete(std::function<void(webapp::WebContext&)> write) {
  if (!Store(write)) return false;
  PostWake();
  return true;
}

bool AnswerState::CompleteHere(std::function<void(webapp::WebContext&)> write) {
  if (expires_.load()) return Complete(std::move(write));
  if (!Store(write)) return false;
  auto keep = shared_from_this();  // the connection lets go of its answer once written
  if (auto sp = session_.lock(); sp && sp->AnswerHere(this)) return true;
  PostWake();
  return true;
}

void AnswerState::ExpiresAfter(std::chrono::milliseconds d,
                               std::function<void(webapp::WebContext&)> onTimeout) {
  expires_.store(true);
  gate_->Post([s = session_, self = shared_from_this(), d, fn = std::move(onTimeout)]() mutable {
    if (auto sp = s.lock()) sp->ArmExpiry(self, d, std::move(fn));
  });
}

// ---- connections --------------------------------------------------------------------------

namespace {

enum class ReadResult { Ok, Closed, TooLarge, HeaderTooLarge, BadRequest, Busy, UnknownCoding };

// A request body read into a string that grows only as its bytes come (the connection makes
// room ahead, see GrowBody): an announced length reserves nothing by itself, so a client that
// announces a large body and sends nothing holds nothing.
struct GrowingBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& v) { return v.size(); }
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t extra = beast::buffer_bytes(buffers);
      const std::size_t size = body_.size();
      if (extra > body_.max_size() - size) {
        ec = http::error::buffer_overflow;
        return 0;
      }
      ec = {};
      body_.resize(size + extra);
      return asio::buffer_copy(asio::buffer(body_.data() + size, extra), buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};
using Parser = http::request_parser<GrowingBody>;

// The transfer codings of a request (every Transfer-Encoding field, in order). The body's end is
// known only when "chunked" is the last coding, applied once; a request that names codings but
// not "chunked" last would have its body read as the next request, so it is refused (400). Other
// codings are not decoded here: a handler would get bytes it cannot read (501).
ReadResult CheckTransferCodings(const Parser& parser) {
  // One pass over the fields, whose names are kept as numbers: cheaper than a look-up by name
  // through the case-free ordered index.
  std::size_t fields = 0, codings = 0, chunked = 0;
  bool chunkedLast = false, other = false;
  for (const auto& f : parser.get()) {
    if (f.name() != http::field::transfer_encoding) continue;
    ++fields;
    std::string_view list = f.value();
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      item = item.substr(0, item.find(';'));  // parameters
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.empty()) continue;
      ++codings;
      chunkedLast = beast::iequals(item, "chunked");
      if (chunkedLast)
        ++chunked;
      else
        other = true;
    }
  }
  if (fields == 0) return ReadResult::Ok;
  if (codings == 0 || !chunkedLast || chunked > 1) return ReadResult::BadRequest;
  return other ? ReadResult::UnknownCoding : ReadResult::Ok;
}

// The server and worker of the request whose handler runs on this thread.
struct Dispatching {
  HttpServer* server = nullptr;
  Worker* worker = nullptr;
};
thread_local Dispatching t_dispatch;

// Request bodies held by all connections of the process together.
std::atomic<std::uint64_t> g_bodyBytesHeld{0};

// Adds `n` bytes to the bodies held unless the sum would pass `limit` (0: no bound).
bool ReserveBodyBytes(std::uint64_t n, std::uint64_t limit) {
  std::uint64_t cur = g_bodyBytesHeld.load(std::memory_order_relaxed);
  do {
    if (limit != 0 && (cur > limit || n > limit - cur)) return false;
  } while (!g_bodyBytesHeld.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

// Uploads in progress: connections whose request body is not whole yet and that wait for more of
// it. When the bound on held bodies is reached, room is made from the ones whose last bytes came
// longest ago, as room for connections is made from the ones that wait idle longest.
struct Upload {
  SessionCore* session;
  std::weak_ptr<SessionCore> weak;
  std::shared_ptr<PostGate> gate;
};
std::mutex g_uploadsMu;
std::list<Upload> g_uploads;
// An upload is cut to make room only once no bytes of it came for this long: uploads that go on
// do not end each other.
constexpr std::chrono::seconds kUploadStalled{1};

// Asks the stalled uploads whose last bytes came longest ago (not `self`) to end until `need`
// bytes come free; returns whether any was asked.
bool CutLongestStalledUploads(std::uint64_t need, const SessionCore* self) {
  struct Candidate {
    Clock::time_point last;
    std::uint64_t held;
    std::weak_ptr<SessionCore> weak;
    std::shared_ptr<PostGate> gate;
  };
  std::vector<Candidate> found;
  const auto stalledBy = Clock::now() - kUploadStalled;
  {
    std::lock_guard lk(g_uploadsMu);
    for (const auto& u : g_uploads) {
      if (u.session == self) continue;
      const auto held = u.session->uploadHeld.load(std::memory_order_relaxed);
      const auto last = u.session->uploadLastByte.load(std::memory_order_relaxed);
      if (held == 0 || last > stalledBy) continue;
      found.push_back({last, held, u.weak, u.gate});
    }
  }
  std::sort(found.begin(), found.end(),
            [](const Candidate& a, const Candidate& b) { return a.last < b.last; });
  std::uint64_t freed = 0;
  bool asked = false;
  for (auto& f : found) {
    if (freed >= need) break;
    asked |= f.gate->Post([w = std::move(f.weak), last = f.last] {
      if (auto sp = w.lock()) sp->CutUpload(last);
    });
    freed += f.held;
  }
  return asked;
}
enum class Phase { Idle, Header, Body, Handling, Suspended, Writing };

// Allocates exactly what is asked for (Asio gives a handler with the standard allocator the
// thread's recycled blocks, which may be far larger).
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) { ::operator delete(p); }
  friend bool operator==(const ExactAllocator&, const ExactAllocator&) { return true; }
};
constexpr std::size_t kFirstRead = 2048;

// A request's parser lives while the request is read. Its storage is kept by the thread that
// dropped it, one at a time, for the next parser made there: reading a request costs no
// allocation of it, and a connection between requests holds none.
struct ParserSlot {
  void* storage = nullptr;
  ~ParserSlot() { ::operator delete(storage); }
};
thread_local ParserSlot t_parserSlot;
struct ParserDelete {
  void operator()(Parser* p) const {
    p->~Parser();
    if (!t_parserSlot.storage)
      t_parserSlot.storage = p;
    else
      ::operator delete(p);
  }
};
using ParserPtr = std::unique_ptr<Parser, ParserDelete>;
ParserPtr NewParser() {
  void* m =
      t_parserSlot.storage ? std::exchange(t_parserSlot.storage, nullptr) : ::operator new(sizeof(Parser));
  try {
    return ParserPtr(new (m) Parser());
  } catch (...) {
    ::operator delete(m);
    throw;
  }
}
// How long a connection idle between requests keeps its read buffer.
constexpr std::chrono::milliseconds kIdleBufferHold{1000};

template <class Stream>
class Session final : public SessionCore, public std::enable_shared_from_this<Session<Stream>> {
 public:
  // The server outlives its connections: its shutdown waits until every one has ended.
  template <class... A>
  Session(HttpServer* server, Worker* worker, A&&... streamArgs)
      : server_(server), worker_(worker), opt_(server_->Options()), stream_(std::forward<A>(streamArgs)...) {}
  ~Session() override { UnlistUpload(); }

  // The connection's coroutine; it owns the session. `resumed`: it goes on with a request whose
  // answer was awaited parked (see Park).
  static asio::awaitable<void> Run(std::shared_ptr<Session> self, bool resumed = false);

  void OnDeadline() override {
    if (TakeBack(closeWanted_)) Close();
  }
  void OnIdleLong() override {
    if (!idleRead_) return;
    idleLongPassed_ = true;
    boost::system::error_code ec;
    beast::get_lowest_layer(stream_).cancel(ec);  // the read ends; ReadRequest gives the buffer back
  }
  asio::awaitable<void> Serve(bool resumed);
  std::shared_ptr<webapp::PendingAnswer> Suspend() override {
    if (!answer_) answer_ = std::make_shared<AnswerState>(worker_->gate, this->weak_from_this());
    ctx_.MarkSuspended();
    return answer_;
  }
  bool AnswerHere(AnswerState* a) override;
  void Wake(const AnswerState* a) override {
    if (!TakeBackFor(a)) return;
    woken_ = true;
    if (reading_) {
      boost::system::error_code ec;
      beast::get_lowest_layer(stream_).cancel(ec);
    }
    if (waiting_) wake_->cancel();
  }
  void ArmExpiry(const std::shared_ptr<AnswerState>& a, std::chrono::milliseconds d,
                 std::function<void(webapp::WebContext&)> fn) override {
    if (!TakeBackFor(a.get())) return;
    if (a->Completed()) return;
    if (!expiry_) expiry_ = std::make_unique<asio::steady_timer>(worker_->ctx);
    expiry_->expires_after(d);
    expiry_->async_wait(
        [w = std::weak_ptr<AnswerState>(a), fn = std::move(fn)](const boost::system::error_code& ec) mutable {
          if (ec) return;
          if (auto sp = w.lock()) sp->Complete(std::move(fn));
        });
  }
  // Graceful stop: close when waiting for a new request.
  void CloseIfIdle() {
    int st = kParked;
    if (park_.compare_exchange_strong(st, kOwned, std::memory_order_acq_rel)) {
      // Parked after an answer written by another thread: waiting for the next request.
      if (resume_ == Resume::ReadNext)
        Close();
      else
        park_.store(kParked, std::memory_order_release);
      return;
    }
    if (st == kOwned && phase_ == Phase::Idle) Close();
  }
  // Worker's thread: the time since which the connection has waited without a request in
  // progress (kept alive between requests, a new one that has not sent a whole first request
  // yet, or one whose next request's header is not whole yet); nothing when it has one.
  std::optional<Clock::time_point> WaitingSince() {
    int st = kParked;
    if (park_.compare_exchange_strong(st, kOwned, std::memory_order_acq_rel)) {
      // Parked after an answer written by another thread: waiting for the next request.
      const bool next = resume_ == Resume::ReadNext;
      const auto since = waitSince_;
      park_.store(kParked, std::memory_order_release);
      if (next) return since;
      return std::nullopt;
    }
    if (st == kOwned && WaitsForRequest()) return waitSince_;
    return std::nullopt;
  }
  // Worker's thread: closes the connection when it has waited so since `upTo` or longer.
  bool CloseIfWaitingSince(Clock::time_point upTo) {
    int st = kParked;
    if (park_.compare_exchange_strong(st, kOwned, std::memory_order_acq_rel)) {
      if (resume_ == Resume::ReadNext && waitSince_ <= upTo) {
        Close();  // the parked wait completes and ends the connection
        return true;
      }
      park_.store(kParked, std::memory_order_release);
      return false;
    }
    if (st == kOwned && WaitsForRequest() && waitSince_ <= upTo) {
      Close();
      return true;
    }
    return false;
  }
  void ForceClose() {
    forced_ = true;
    if (!TakeBack(closeWanted_)) return;  // closed once the answering thread hands it back
    Close();
    if (waiting_) wake_->cancel();
  }
  HttpServer* Server() const { return server_; }
  void CutUpload(Clock::time_point upTo) override {
    if (park_.load(std::memory_order_acquire) != kOwned || phase_ != Phase::Body || !uploading_) return;
    if (uploadLastByte.load(std::memory_order_relaxed) > upTo) return;
    Close();  // the read ends and the connection with it; its body's room comes free
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  // Without a request in progress: between requests, before a whole first request, or while
  // the header of the next one comes.
  bool WaitsForRequest() const { return phase_ == Phase::Idle || phase_ == Phase::Header || first_; }

  void Close() {
    boost::system::error_code ec;
    auto& s = beast::get_lowest_layer(stream_);
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
  }
  void SetDeadline(std::chrono::milliseconds d) {
    deadline.store(Clock::now() + d, std::memory_order_relaxed);
  }
  // The deadline of reading a request's header (or of waiting for one); a connection's first
  // request must also be whole by `firstBy_`. Returns the time it was set at.
  Clock::time_point SetReadDeadline(std::chrono::milliseconds d) {
    const auto now = Clock::now();
    deadline.store(std::min(now + d, firstBy_), std::memory_order_relaxed);
    return now;
  }
  void NoDeadline() { deadline.store(Clock::time_point::max(), std::memory_order_relaxed); }

  // A parked connection (see Park) may be answered by the thread that completes its answer
  // (AnswerHere): that thread claims it, writes the answer and hands it back. The connection's
  // own thread touches a parked connection only after taking it back.
  enum ParkState : int {
    kOwned,         // the connection's thread has it
    kParked,        // parked: the parked wait holds it, another thread may claim it
    kClaimed,       // another thread writes its answer
    kClaimedWanted  // claimed, and the connection's thread asked for it (see `want`)
  };
  // What a parked connection does when it goes on.
  enum class Resume : std::uint8_t {
    Answer,    // wait for (or write) the answer
    ReadNext,  // the answer was written: read the next request
    Finish     // the rest of the answer (from `sent_`) is to be written
  };
  // Connection's thread: takes a parked connection back; true when it may be touched now. While
  // it is claimed, `want` is set and the claiming thread hands it back (Continue).
  bool TakeBack(std::atomic<bool>& want) {
    want.store(true, std::memory_order_relaxed);
    int st = kParked;
    for (;;) {
      if (st == kParked || st == kOwned) {
        if (park_.compare_exchange_strong(st, kOwned, std::memory_order_acq_rel)) {
          want.store(false, std::memory_order_relaxed);
          return true;
        }
      } else if (st == kClaimed) {
        if (park_.compare_exchange_strong(st, kClaimedWanted, std::memory_order_acq_rel)) return false;
      } else {
        return false;  // kClaimedWanted
      }
    }
  }
  // Connection's thread: takes it back for work about the answer `a`; false when `a` is not its
  // current answer (the connection stays as it was).
  bool TakeBackFor(const AnswerState* a) {
    int st = kParked;
    const bool wasParked = park_.compare_exchange_strong(st, kOwned, std::memory_order_acq_rel);
    if (!wasParked && st != kOwned) return false;  // claimed for another answer: `a` is an old one
    if (answer_ && answer_.get() == a) return true;
    if (wasParked) park_.store(kParked, std::memory_order_release);
    return false;
  }
  // Claiming thread: hands the connection back, to go on as `r`.
  void Release(Resume r);
  // Connection's thread: goes on with a connection handed back by a claiming thread.
  void Continue(unsigned gen);
  void ResumeParked() {
    reading_ = false;
    parked_ = false;
    asio::co_spawn(worker_->ctx, Run(this->shared_from_this(), /*resumed=*/true), asio::detached);
  }

  // Reads a request; `readable`: the socket was reported readable, so it is read at once.
  asio::awaitable<ReadResult> ReadRequest(bool readable = false);
  // Counts `bytes` of storage of the request's body against the process's bound; false past it.
  bool HoldBody(std::uint64_t bytes);
  // The storage the body being read holds (an empty string's own room is not counted).
  std::uint64_t BodyStorage() const {
    const auto cap = parser_->get().body().capacity();
    return cap > std::string().capacity() ? cap : 0;
  }
  // Grows the body's storage ahead of `incoming` bytes, counted first; false past the bound.
  bool GrowBody(std::size_t incoming);
  // Past the bound: makes room from stalled uploads and waits briefly for it; true once `bytes`
  // are held (GrowBody's `incoming` when `grow`).
  asio::awaitable<bool> MakeBodyRoom(std::uint64_t bytes, bool grow);
  // Listed as an upload while its body waits for bytes (see CutLongestStalledUploads).
  void ListUpload() {
    if (uploading_) return;
    std::lock_guard lk(g_uploadsMu);
    g_uploads.push_front({this, this->weak_from_this(), worker_->gate});
    upload_ = g_uploads.begin();
    uploading_ = true;
  }
  void UnlistUpload() {
    if (!uploading_) return;
    std::lock_guard lk(g_uploadsMu);
    g_uploads.erase(upload_);
    uploading_ = false;
  }
  void ReleaseBody() {
    UnlistUpload();
    g_bodyBytesHeld.fetch_sub(bodyHeld_, std::memory_order_relaxed);
    bodyHeld_ = 0;
    uploadHeld.store(0, std::memory_order_relaxed);
  }
  // Counts the answer being built against the same bound until it is written (a client that
  // does not read holds it up to the body time-out); false past the bound.
  bool HoldAnswer(std::uint64_t bytes) {
    g_bodyBytesHeld.fetch_sub(answerHeld_, std::memory_order_relaxed);
    answerHeld_ = 0;
    if (!ReserveBodyBytes(bytes, opt_.maxBodyBytesHeld)) {
      // Stalled uploads make room for the answers that follow (this one does not wait for it).
      CutLongestStalledUploads(bytes, this);
      return false;
    }
    answerHeld_ = bytes;
    return true;
  }
  // The answer is written (or given up): its bytes leave the bound, and a large body's buffer
  // is given back instead of staying with an idle connection.
  void ReleaseAnswer() {
    g_bodyBytesHeld.fetch_sub(answerHeld_, std::memory_order_relaxed);
    answerHeld_ = 0;
    if (ctx_.Response().body().capacity() > kKeptAnswerBuffer) std::string().swap(ctx_.Response().body());
  }
  enum class WaitResult { Answered, Gone, Parked };
  // `afterPark`: the socket was reported readable (or the wait cancelled) while parked.
  asio::awaitable<WaitResult> WaitAnswer(bool afterPark);
  // Waits for the client's socket to become readable (or the wait to be cancelled by a wake-up
  // or a close) without a coroutine: the connection's coroutine ends, and the completion starts
  // a new one that goes on with the request (Run with `resumed`). A connection that waits long
  // for its answer so holds no coroutine frames.
  void Park();
  // True when nothing is buffered on a plain connection: its read buffer is given back and
  // the caller awaits WaitReadable before it reads.
  bool ReleaseIdleBuffer();
  auto WaitReadable() { return beast::get_lowest_layer(stream_).async_wait(tcp::socket::wait_read, kDirect); }
  asio::awaitable<bool> WriteResponse(bool keepAlive, bool headOnly);
  // Builds the answer's header into header_; returns the status sent.
  int BuildAnswer(bool keepAlive, bool headOnly);
  // The answer's bytes from `from` on.
  std::array<asio::const_buffer, 2> AnswerBytes(std::size_t from);
  // Writes the answer from `from` on, then its access line; false when the write failed.
  asio::awaitable<bool> SendAnswer(std::size_t from);
  void LogAnswer();
  void Dispatch();
  void RunGuarded(const std::function<void()>& fn);
  void Recover(std::string_view what);
  asio::awaitable<void> SendError(int status, std::string_view body);
  asio::awaitable<void> LingerClose();

  HttpServer* server_;
  Worker* worker_;
  const webapp::ServerOptions& opt_;  // the server's, which outlives the connection
  Stream stream_;
  beast::flat_buffer buffer_;
  // The parser lives while a request is read; the request it made stays until the next one.
  ParserPtr parser_;
  webapp::HttpRequest req_;
  Context ctx_;
  std::string peerIp_;
  std::string header_;
  Phase phase_ = Phase::Idle;
  bool first_ = true;  // the first request's header is not read yet
  // The header being read must be whole by then: a new connection's first one counted from its
  // accept, a later one from its first byte.
  Clock::time_point firstBy_ = Clock::time_point::max();
  Clock::time_point bodyBy_;  // the body being read must be whole by then
  bool uploading_ = false;    // listed in g_uploads at upload_
  std::list<Upload>::iterator upload_;
  Clock::time_point waitSince_;  // when the connection began to wait for its next request
  std::shared_ptr<AnswerState> answer_;
  // Made on first use: most connections never need them.
  std::unique_ptr<asio::steady_timer> wake_;
  std::unique_ptr<asio::steady_timer> expiry_;
  bool woken_ = false;
  bool reading_ = false;
  bool keepAlive_ = false;       // the request read last lets the connection stay open (from its parser)
  bool idleRead_ = false;        // reading between requests with the buffer kept (see ReadRequest)
  bool idleLongPassed_ = false;  // ... and OnIdleLong ended that read
  bool waiting_ = false;
  bool forced_ = false;
  bool parked_ = false;  // the coroutine ended; a parked wait continues the connection
  std::atomic<int> park_{kOwned};
  std::atomic<bool> waitFired_{false};    // the parked wait completed while claimed
  std::atomic<bool> closeWanted_{false};  // a close was asked for while claimed
  unsigned parkGen_ = 0;                  // parks so far (connection's thread)
  Resume resume_ = Resume::Answer;
  bool headOnly_ = false;  // the answer being written has no body on the wire
  int answerStatus_ = 0;   // the status of the answer being written
  std::size_t sent_ = 0;   // bytes of it written by a claiming thread
  bool logThis_ = true;
  Clock::time_point started_;
  std::uint64_t bodyHeld_ = 0;    // bytes of this connection's request counted as held
  std::uint64_t answerHeld_ = 0;  // bytes of the answer being written counted as held
  static constexpr std::size_t kKeptAnswerBuffer = 64 * 1024;
};

template <class Stream>
bool Session<Stream>::HoldBody(std::uint64_t bytes) {
  if (bytes <= bodyHeld_) return true;
  if (!ReserveBodyBytes(bytes - bodyHeld_, opt_.maxBodyBytesHeld)) return false;
  bodyHeld_ = bytes;
  uploadHeld.store(bytes, std::memory_order_relaxed);
  return true;
}

template <class Stream>
bool Session<Stream>::GrowBody(std::size_t incoming) {
  // What is received is counted, with the room grown ahead of it: the storage doubles (a body
  // is copied a few times only), but never past an announced length or the body limit. A
  // chunked body's framing counts as incoming too, so the room is never short.
  auto& body = parser_->get().body();
  const auto announced = parser_->content_length();
  const std::uint64_t most =
      announced ? std::min<std::uint64_t>(*announced, opt_.maxBodyBytes) : opt_.maxBodyBytes;
  const std::uint64_t need = std::min<std::uint64_t>(body.size() + incoming, most);
  if (need <= body.capacity()) return true;
  std::uint64_t ahead = std::max<std::uint64_t>(need, std::min<std::uint64_t>(2 * body.capacity(), most));
  if (!HoldBody(ahead)) {
    ahead = need;
    if (!HoldBody(ahead)) return false;
  }
  // A fresh string of the exact size: growing one in place may round its room up to double.
  std::string grown;
  grown.reserve(static_cast<std::size_t>(ahead));
  grown.append(body);
  body.swap(grown);
  return HoldBody(BodyStorage());
}

template <class Stream>
asio::awaitable<bool> Session<Stream>::MakeBodyRoom(std::uint64_t bytes, bool grow) {
  const auto held = g_bodyBytesHeld.load(std::memory_order_relaxed);
  const std::uint64_t want = grow ? parser_->get().body().size() + bytes : bytes;
  const std::uint64_t short_ =
      held + want > opt_.maxBodyBytesHeld ? held + want - opt_.maxBodyBytesHeld : want;
  if (!CutLongestStalledUploads(short_, this)) co_return false;
  // The cut connections end on their own threads: wait for their room briefly.
  asio::steady_timer t(worker_->ctx);
  for (int i = 0; i < 200; ++i) {
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(kDirect);
    if (grow ? GrowBody(static_cast<std::size_t>(bytes)) : HoldBody(bytes)) co_return true;
  }
  co_return false;
}

template <class Stream>
asio::awaitable<ReadResult> Session<Stream>::ReadRequest(bool readable) {
  req_ = {};  // the previous request's body is gone
  ReleaseBody();
  parser_.reset();
  phase_ = buffer_.size() ? Phase::Header : Phase::Idle;
  // A later request's header must be whole within the first-request time-out of its first byte.
  if (!first_ && buffer_.size() && opt_.firstRequestTimeout.count() > 0)
    firstBy_ = Clock::now() + opt_.firstRequestTimeout;
  const auto started = SetReadDeadline(buffer_.size() ? opt_.headerTimeout : opt_.idleTimeout);
  if (!first_) waitSince_ = started;
  bool any = buffer_.size() > 0;
  bool giveBack = false;  // the idle read ended for its length: give the buffer back
  for (;;) {
    while (buffer_.size() > 0) {
      if (!parser_) {  // made once the request's first bytes are here
        parser_ = NewParser();
        parser_->header_limit(static_cast<std::uint32_t>(opt_.maxHeaderBytes));
        parser_->body_limit(opt_.maxBodyBytes);
        parser_->eager(true);
      }
      // A body's room is made before its bytes are taken in.
      if (phase_ == Phase::Body && !GrowBody(buffer_.size()) && !co_await MakeBodyRoom(buffer_.size(), true))
        co_return ReadResult::Busy;
      boost::system::error_code ec;
      std::size_t n = parser_->put(buffer_.data(), ec);
      buffer_.consume(n);
      if (ec == http::error::need_more) {
        ec = {};
        if (n == 0) break;
      } else if (ec == http::error::body_limit) {
        co_return ReadResult::TooLarge;
      } else if (ec == http::error::header_limit) {
        co_return ReadResult::HeaderTooLarge;
      } else if (ec) {
        co_return ReadResult::BadRequest;
      }
      if (parser_->is_header_done() && phase_ != Phase::Body) {
        first_ = false;
        firstBy_ = Clock::time_point::max();
        if (const ReadResult coding = CheckTransferCodings(*parser_); coding != ReadResult::Ok)
          co_return coding;
      }
      // Body bytes that came with the header were taken in without room made ahead.
      if (parser_->is_header_done()) {
        const std::uint64_t storage = BodyStorage();
        if (!HoldBody(storage) && !co_await MakeBodyRoom(storage, false)) co_return ReadResult::Busy;
      }
      if (parser_->is_done()) {
        NoDeadline();
        UnlistUpload();
        keepAlive_ = parser_->keep_alive();
        // Header and body move into the kept request (no message is built in between).
        auto& m = parser_->get();
        req_.base() = std::move(m.base());
        req_.body() = std::move(m.body());
        parser_.reset();
        co_return ReadResult::Ok;
      }
      if (parser_->is_header_done() && phase_ != Phase::Body) {
        phase_ = Phase::Body;
        // Whole within the body time-out, and never without a byte for the body-idle time-out.
        const auto now = Clock::now();
        bodyBy_ = now + opt_.bodyTimeout;
        deadline.store(std::min(bodyBy_, now + opt_.bodyIdleTimeout), std::memory_order_relaxed);
        uploadLastByte.store(now, std::memory_order_relaxed);
        auto& req = parser_->get();
        auto expect = req.find(http::field::expect);
        if (expect != req.end() && beast::iequals(expect->value(), "100-continue") && buffer_.size() == 0) {
          static const std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [wec, wn] = co_await asio::async_write(stream_, asio::buffer(kContinue), kDirect);
          if (wec) co_return ReadResult::Closed;
        }
      }
      if (n == 0) break;
    }
    if (phase_ == Phase::Idle && any) {
      phase_ = Phase::Header;
      SetReadDeadline(opt_.headerTimeout);
    }
    if (phase_ == Phase::Body) ListUpload();  // waits for more of its body
    const std::size_t room = std::min<std::size_t>(64 * 1024, buffer_.max_size() - buffer_.size());
    if (room == 0) co_return ReadResult::HeaderTooLarge;  // unparsed bytes fill the buffer
    // Between requests a plain connection reads straight into its buffer for a short while (a
    // client's next request usually comes at once); one still idle after kIdleBufferHold gives
    // its buffer back (OnIdleLong ends the read) and waits for the socket to become readable
    // without one. Within a request reads go straight on. A connection with a worker of its own
    // (one of few) keeps its buffer.
    const bool idle = !kTls && phase_ == Phase::Idle && !worker_->solo && !readable;
    if (idle && giveBack && ReleaseIdleBuffer()) {
      giveBack = false;
      reading_ = true;
      auto [wec] = co_await WaitReadable();
      reading_ = false;
      if (wec) co_return ReadResult::Closed;
    } else if (idle) {
      idleRead_ = true;
      idleLong = started + kIdleBufferHold;
    }
    // A request's first read is small (most requests fit); later reads take up to 64 KiB.
    readable = false;
    reading_ = true;
    auto [ec, n] =
        co_await stream_.async_read_some(buffer_.prepare(any ? room : std::min(room, kFirstRead)), kDirect);
    reading_ = false;
    if (idleRead_) {
      idleRead_ = false;
      idleLong = Clock::time_point::max();
      // A read that completed anyway (bytes came with the end) leaves no mark for the next one.
      if (std::exchange(idleLongPassed_, false) && ec == asio::error::operation_aborted) {
        giveBack = true;
        continue;
      }
    }
    if (ec) co_return ReadResult::Closed;
    buffer_.commit(n);
    if (!any && n > 0) {
      any = true;
      phase_ = Phase::Header;
      if (!first_ && opt_.firstRequestTimeout.count() > 0) firstBy_ = Clock::now() + opt_.firstRequestTimeout;
      SetReadDeadline(opt_.headerTimeout);
    } else if (phase_ == Phase::Body && n > 0) {
      const auto now = Clock::now();
      uploadLastByte.store(now, std::memory_order_relaxed);
      deadline.store(std::min(bodyBy_, now + opt_.bodyIdleTimeout), std::memory_order_relaxed);
    }
  }
}

template <class Stream>
void Session<Stream>::Recover(std::string_view what) {
  RecoveryReport(what);
  ctx_.Error(ormel::Error(std::string(what)));
  if (answer_ && !answer_->Completed()) answer_->Abandon();
  if (!ctx_.WrittenAny()) {
    ctx_.ResetResponse();
    ctx_.Status(500);
  }
}

template <class Stream>
void Session<Stream>::RunGuarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    Recover(e.what());
  } catch (...) {
    Recover("unknown exception");
  }
}

template <class Stream>
void Session<Stream>::Dispatch() {
  auto& req = req_;
  std::string_view target = req.target();
  std::string_view rawPath = target.substr(0, target.find('?'));
  std::string_view query =
      rawPath.size() < target.size() ? target.substr(rawPath.size()) : std::string_view();
  logThis_ = true;
  std::string path;  // decoded into the context's own copy
  if (!DecodePath(rawPath, path) || path.empty() || path.front() != '/') {
    ctx_.Status(400);
    ctx_.Header("Content-Type", "text/plain; charset=utf-8");
    ctx_.GetResponseWriter().Write("400 Bad Request");
    return;
  }
  ctx_.SetURLPath(std::move(path));
  const Method m = MethodOf(req.method_string());
  const Router& tree = server_->GetEngine().Current();
  std::vector<std::string_view> values;
  auto e = tree.Find(m, ctx_.URLPathRef(), values);
  if (e) {
    ctx_.SetRoute(e, std::move(values));
    t_dispatch = {server_, worker_};
    RunGuarded([&] { webapp::InvokeHandler(ctx_, e->handler, e->filters); });
    t_dispatch = {};
    return;
  }
  if (m != Method::Count && tree.TrailingSlashRedirect(m, ctx_.URLPathRef())) {
    std::string loc(rawPath);
    if (loc.size() > 1 && loc.back() == '/')
      loc.pop_back();
    else
      loc.push_back('/');
    loc.append(query);
    ctx_.Redirect(m == Method::GET ? 301 : 307, loc);
    logThis_ = false;
    return;
  }
  if (auto noRoute = server_->GetEngine().NoRoute()) {
    t_dispatch = {server_, worker_};
    RunGuarded([&] { webapp::InvokeHandler(ctx_, *noRoute, {}); });
    t_dispatch = {};
    return;
  }
  ctx_.Blob(404, "text/plain", "404 page not found");
}

// A connection waiting for the client (a keep-alive connection between requests, a request
// waiting for its answer) holds no read buffer: with nothing buffered, the buffer's storage is
// given back and the socket is awaited readable before a read needs one. TLS reads through its
// own buffers and goes straight to the read.
template <class Stream>
bool Session<Stream>::ReleaseIdleBuffer() {
  if constexpr (kTls) {
    return false;
  } else {
    if (buffer_.size() != 0) return false;
    buffer_.shrink_to_fit();
    return true;
  }
}

template <class Stream>
void Session<Stream>::Park() {
  parked_ = true;
  reading_ = true;
  // The wait is allocated at its own size: the thread's recycled blocks (left by coroutine
  // frames) are larger and would stay held for as long as the request waits.
  beast::get_lowest_layer(stream_).async_wait(
      tcp::socket::wait_read,
      asio::bind_allocator(ExactAllocator<void>(),
                           [self = this->shared_from_this()](const boost::system::error_code&) mutable {
                             // Readable, woken (the wait was cancelled) or closed: the new coroutine finds
                             // out which. While another thread writes the answer, that thread goes on with
                             // it.
                             if (self->TakeBack(self->waitFired_)) self->ResumeParked();
                           }));
  resume_ = Resume::Answer;
  ++parkGen_;
  park_.store(kParked, std::memory_order_release);  // from here another thread may answer
}

template <class Stream>
bool Session<Stream>::AnswerHere(AnswerState* a) {
  if constexpr (kTls) {
    return false;
  } else {
    int st = kParked;
    if (!park_.compare_exchange_strong(st, kClaimed, std::memory_order_acq_rel)) return false;
    // The connection is this thread's until Release. A request whose connection closes after
    // the answer, or a stop, is answered by the connection's thread as before.
    if (answer_.get() != a || !keepAlive_ || server_->Stopping() || buffer_.size() != 0) {
      Release(Resume::Answer);
      return false;
    }
    auto write = a->TakeWrite();
    if (write) RunGuarded([&] { write(ctx_); });
    ctx_.Finish();
    BuildAnswer(true, req_.method() == http::verb::head);
    const auto bytes = AnswerBytes(0);
    iovec iov[2];
    msghdr msg{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      iov[i].iov_base = const_cast<void*>(bytes[i].data());
      iov[i].iov_len = bytes[i].size();
    }
    msg.msg_iov = iov;
    msg.msg_iovlen = bytes.size();
    const std::size_t total = bytes[0].size() + bytes[1].size();
    ssize_t n;
    do {
      n = ::sendmsg(beast::get_lowest_layer(stream_).native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n >= 0 && static_cast<std::size_t>(n) == total) {
      LogAnswer();
      ReleaseAnswer();
      // The answer's fields were made on this thread: they are freed here, while they are still in
      // its cache and its heap's, rather than by the connection's thread at the next request.
      ctx_.ResetResponse();
      answer_.reset();
      req_ = {};
      ReleaseBody();
      waitSince_ = SetReadDeadline(opt_.idleTimeout);
      Release(Resume::ReadNext);
      return true;
    }
    // The socket cannot take it all (or failed): the connection's thread writes the rest and
    // finds out about a failure.
    sent_ = n > 0 ? static_cast<std::size_t>(n) : 0;
    Release(Resume::Finish);
    return true;
  }
}

template <class Stream>
void Session<Stream>::Release(Resume r) {
  resume_ = r;
  const unsigned gen = parkGen_;
  int st = kClaimed;
  if (park_.compare_exchange_strong(st, kParked, std::memory_order_acq_rel)) {
    // ReadNext: the parked wait now waits for the next request; Answer: the caller wakes the
    // connection's thread.
    if (r != Resume::Finish) return;
  } else {
    park_.store(kParked, std::memory_order_release);  // kClaimedWanted: the connection's thread asked
  }
  worker_->gate->Post([self = this->shared_from_this(), gen] { self->Continue(gen); });
}

template <class Stream>
void Session<Stream>::Continue(unsigned gen) {
  if (closeWanted_.load(std::memory_order_relaxed) && TakeBack(closeWanted_)) {
    Close();
    if (waiting_) wake_->cancel();
  }
  if (gen != parkGen_) return;  // went on already
  if (waitFired_.load(std::memory_order_relaxed)) {
    // The parked wait has completed: nothing else goes on with the connection.
    if (TakeBack(waitFired_)) ResumeParked();
    return;
  }
  // The wait still holds the connection: end it (its completion goes on), unless the
  // connection waits for its next request.
  if (resume_ != Resume::ReadNext && park_.load(std::memory_order_acquire) == kParked) {
    boost::system::error_code ec;
    beast::get_lowest_layer(stream_).cancel(ec);
  }
}

template <class Stream>
asio::awaitable<typename Session<Stream>::WaitResult> Session<Stream>::WaitAnswer(bool afterPark) {
  phase_ = Phase::Suspended;
  NoDeadline();
  bool watch = true;
  while (!woken_ && !answer_->Completed()) {
    if (forced_) break;
    if (watch) {
      if (buffer_.max_size() - buffer_.size() < 4096) {
        watch = false;  // a pipelining client filled the buffer: stop reading ahead
        continue;
      }
      if (!afterPark && ReleaseIdleBuffer()) {
        Park();
        co_return WaitResult::Parked;
      }
      afterPark = false;
      reading_ = true;
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), kDirect);
      reading_ = false;
      if (!ec) {
        buffer_.commit(n);
        if (buffer_.size() > opt_.maxHeaderBytes) watch = false;  // a pipelining client: stop reading ahead
        continue;
      }
      if (ec == asio::error::operation_aborted && (woken_ || answer_->Completed()) && !forced_) break;
      break;  // the client went away
    }
    waiting_ = true;
    if (!wake_) wake_ = std::make_unique<asio::steady_timer>(worker_->ctx);
    wake_->expires_at(Clock::time_point::max());
    co_await wake_->async_wait(kDirect);
    waiting_ = false;
  }
  if (forced_ || !(woken_ || answer_->Completed())) {
    ctx_.Finish();
    answer_->MarkGone();
    co_return WaitResult::Gone;
  }
  expiry_.reset();  // cancels a pending expiry
  auto write = answer_->TakeWrite();
  if (write) RunGuarded([&] { write(ctx_); });
  co_return WaitResult::Answered;
}

template <class Stream>
int Session<Stream>::BuildAnswer(bool keepAlive, bool headOnly) {
  phase_ = Phase::Writing;
  auto& res = ctx_.Response();
  int status = ctx_.StatusCode();
  if (status < 100 || status > 999) {
    ctx_.Error(ormel::Error("invalid status code " + std::to_string(status)));
    ctx_.ResetResponse();
    status = 500;
  }
  if (!HoldAnswer(res.body().size())) {
    ctx_.Error(ormel::Error("answer of " + std::to_string(res.body().size()) +
                            " bytes refused: the bodies held pass maxbodybytesheld"));
    ctx_.ResetResponse();
    std::string().swap(res.body());
    res.body() = "503 Service Unavailable";
    status = 503;
    (void)HoldAnswer(res.body().size());
  }
  const bool bodyless = status < 200 || status == 204 || status == 304;
  if (bodyless) {
    res.body().clear();
  } else if (!res.body().empty() && res.find(http::field::content_type) == res.end()) {
    res.set(http::field::content_type, res.body().find('\0') == std::string::npos
                                           ? "text/plain; charset=utf-8"
                                           : "application/octet-stream");
  }
  // The header is written by hand: the answer is complete in memory, so the status line,
  // the fields and the framing fields are one text, sent with the body in one gather write.
  std::string& h = header_;
  h.clear();
  h.append("HTTP/1.1 "sv);
  char num[24];
  auto [end, ecnv] = std::to_chars(num, num + sizeof num, status);
  h.append(num, end);
  h.push_back(' ');
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  h.append(reason.data(), reason.size());
  h.append("\r\n"sv);
  // The fields the handler added checked come first, as they are.
  h.append(ctx_.CheckedFieldLines());
  bool hasDate = ctx_.CheckedFieldsHaveDate();
  for (const auto& f : res) {
    const auto name = f.name();
    if (name == http::field::content_length || name == http::field::transfer_encoding ||
        name == http::field::connection)
      continue;  // framing is the server's
    if (name == http::field::date) hasDate = true;
    auto n = f.name_string();
    auto v = f.value();
    h.append(n.data(), n.size()).append(": "sv).append(v.data(), v.size()).append("\r\n"sv);
  }
  if (!hasDate) h.append("Date: "sv).append(HttpDateNow()).append("\r\n"sv);
  if (!bodyless) {
    auto [cl, ecl] = std::to_chars(num, num + sizeof num, res.body().size());
    h.append("Content-Length: "sv).append(num, cl).append("\r\n"sv);
  }
  if (!keepAlive) h.append("Connection: close\r\n"sv);
  h.append("\r\n"sv);
  headOnly_ = headOnly;
  answerStatus_ = status;
  return status;
}

template <class Stream>
std::array<asio::const_buffer, 2> Session<Stream>::AnswerBytes(std::size_t from) {
  std::array<asio::const_buffer, 2> bufs{asio::buffer(header_), asio::const_buffer()};
  if (!headOnly_) bufs[1] = asio::buffer(ctx_.Response().body());
  for (auto& b : bufs) {
    const std::size_t skip = std::min(from, b.size());
    b += skip;
    from -= skip;
  }
  return bufs;
}

template <class Stream>
void Session<Stream>::LogAnswer() {
  if (logThis_ && opt_.accessLog) {
    std::string_view target = req_.target();
    AccessLine(answerStatus_, Clock::now() - started_, ctx_.ClientIP(), req_.method_string(),
               target.substr(0, target.find('?')), ctx_.Errors());
  }
}

template <class Stream>
asio::awaitable<bool> Session<Stream>::SendAnswer(std::size_t from) {
  phase_ = Phase::Writing;
  SetDeadline(opt_.bodyTimeout);
  auto [ec, n] = co_await asio::async_write(stream_, AnswerBytes(from), kDirect);
  NoDeadline();
  LogAnswer();
  co_return !ec;
}

template <class Stream>
asio::awaitable<bool> Session<Stream>::WriteResponse(bool keepAlive, bool headOnly) {
  BuildAnswer(keepAlive, headOnly);
  return SendAnswer(0);
}

template <class Stream>
asio::awaitable<void> Session<Stream>::SendError(int status, std::string_view body) {
  webapp::HttpResponse res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::date, HttpDateNow());
  res.body() = std::string(body);
  res.keep_alive(false);
  res.prepare_payload();
  SetDeadline(opt_.headerTimeout);
  co_await http::async_write(stream_, res, kUse);
  if (opt_.accessLog) AccessLine(status, Clock::now() - started_, peerIp_, "-", "-", {});
}

// Closes the sending side and discards what the client still sends for a short while, so
// that an error answer is not lost to a connection reset.
template <class Stream>
asio::awaitable<void> Session<Stream>::LingerClose() {
  if constexpr (!kTls) {
    boost::system::error_code ec;
    stream_.shutdown(tcp::socket::shutdown_send, ec);
    deadline = Clock::now() + std::chrono::seconds(1);
    buffer_.consume(buffer_.size());
    std::size_t total = 0;
    for (;;) {
      auto [rec, n] = co_await stream_.async_read_some(buffer_.prepare(64 * 1024), kDirect);
      if (rec) break;
      total += n;
      if (total > (256u << 20)) break;
    }
  }
  co_return;
}

template <class Stream>
asio::awaitable<void> Session<Stream>::Run(std::shared_ptr<Session> self, bool resumed) {
  auto& s = *self;
  if (!resumed) {
    s.server_->SessionStarted();
    s.worker_->Add(&s);
  }
  try {
    co_await s.Serve(resumed);
  } catch (const std::exception& e) {
    // Nothing may skip the bookkeeping below: report and close the connection.
    RecoveryReport(std::string("connection: ") + e.what());
  }
  if (s.parked_) co_return;  // the parked wait holds the session and goes on with it
  // The request's context is cancelled before the client-gone callbacks run, so a callback
  // (or anyone it wakes) already sees the context done.
  s.ctx_.Finish();
  if (s.answer_ && !s.answer_->Completed() && !s.answer_->ClientGone()) s.answer_->MarkGone();
  s.NoDeadline();
  s.Close();
  s.parser_.reset();
  s.req_ = {};
  s.ReleaseBody();
  s.ReleaseAnswer();
  s.worker_->Remove(&s);
  if (s.worker_->solo) s.server_->ReleaseSolo(s.worker_);
  s.server_->SessionEnded();
}

template <class Stream>
asio::awaitable<void> Session<Stream>::Serve(bool resumed) {
  bool ok = true;
  if (!resumed) {
    {
      boost::system::error_code ec;
      auto ep = beast::get_lowest_layer(stream_).remote_endpoint(ec);
      if (!ec) {
        auto addr = ep.address();
        if (addr.is_v6() && addr.to_v6().is_v4_mapped())
          addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
        peerIp_ = addr.to_string();
      }
      beast::get_lowest_layer(stream_).set_option(tcp::no_delay(true), ec);
    }
    buffer_.max_size(std::max<std::size_t>(opt_.maxHeaderBytes, 64 * 1024) + 64 * 1024);
    waitSince_ = Clock::now();
    if (opt_.firstRequestTimeout.count() > 0) firstBy_ = waitSince_ + opt_.firstRequestTimeout;
    if constexpr (kTls) {
      SetReadDeadline(opt_.headerTimeout);
      auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kUse);
      if (ec) {
        ok = false;
        boost::system::error_code pec;
        const auto ep = beast::get_lowest_layer(stream_).remote_endpoint(pec);
        const std::string host = peerIp_.find(':') != std::string::npos ? "[" + peerIp_ + "]" : peerIp_;
        sslauth::LogRefusedHandshake(pec ? host : host + ":" + std::to_string(ep.port()),
                                     stream_.native_handle(), ec.message());
      }
    }
  }
  // A resumed connection goes on where its parked wait for the answer began, or after the
  // answer another thread wrote (or began to write) while it was parked.
  const Resume how = resumed ? resume_ : Resume::Answer;
  resume_ = Resume::Answer;
  bool waiting = resumed && how == Resume::Answer;
  bool readable = resumed && how == Resume::ReadNext;
  if (resumed && how == Resume::Finish) {
    if (!co_await SendAnswer(sent_)) ok = false;
    ReleaseAnswer();
    answer_.reset();
  }
  resumed = waiting;  // a wait for the answer that goes on after its park
  while (ok && (waiting || !server_->Stopping())) {
    if (!waiting) {
      ReadResult rr = co_await ReadRequest(readable);
      readable = false;
      started_ = Clock::now();
      if (rr == ReadResult::Closed) break;
      if (rr != ReadResult::Ok) {
        parser_.reset();  // the refused body is dropped before the answer and the lingering close
        ReleaseBody();
        if (rr == ReadResult::TooLarge)
          co_await SendError(413, "413 Request Entity Too Large");
        else if (rr == ReadResult::Busy)
          co_await SendError(503, "503 Service Unavailable");
        else if (rr == ReadResult::HeaderTooLarge)
          co_await SendError(431, "431 Request Header Fields Too Large");
        else if (rr == ReadResult::UnknownCoding)
          co_await SendError(501, "501 Not Implemented");
        else
          co_await SendError(400, "400 Bad Request");
        co_await LingerClose();
        ok = false;
        break;
      }
      phase_ = Phase::Handling;
      ctx_.Reset(&req_, this, kTls, peerIp_);
      answer_.reset();
      woken_ = false;
      Dispatch();
      waiting = ctx_.Suspended() && answer_ && !answer_->Completed();
      if (!waiting && ctx_.Suspended() && answer_) {
        // Completed before the handler returned (or abandoned by a failure): run the write now.
        auto write = answer_->TakeWrite();
        if (write) RunGuarded([&] { write(ctx_); });
      }
    }
    if (waiting) {
      waiting = false;
      const WaitResult wr = co_await WaitAnswer(resumed);
      resumed = false;
      if (wr == WaitResult::Parked) co_return;
      if (wr == WaitResult::Gone) {
        ok = false;
        break;
      }
    }
    ctx_.Finish();
    const bool again = keepAlive_ && !server_->Stopping();
    const bool written = co_await WriteResponse(again, req_.method() == http::verb::head);
    ReleaseAnswer();
    if (!written) break;
    answer_.reset();
    if (!again) break;
  }
  NoDeadline();
  if constexpr (kTls) {
    if (ok && !forced_) {
      SetDeadline(std::chrono::milliseconds(1000));
      co_await stream_.async_shutdown(kUse);
    }
  }
}

// A connection past the server's bound: a plain one is told 503 (the client is not read), a
// TLS one is closed.
asio::awaitable<void> RefuseConnection(tcp::socket sock, bool tls) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 23\r\nConnection: close\r\n\r\n503 Service Unavailable";
  boost::system::error_code ec;
  if (!tls) {
    std::tie(ec, std::ignore) = co_await asio::async_write(sock, asio::buffer(kBusy), kUse);
    sock.shutdown(tcp::socket::shutdown_send, ec);
  }
  sock.close(ec);
}

}  // namespace

// ---- handlers that block ------------------------------------------------------------------

namespace {
// Threads named as theirs (a thread otherwise inherits the name of the I/O thread that made
// the pool); never ended: a handler may still run when the program exits.
asio::io_context& BlockingPool() {
  struct Pool {
    asio::io_context ctx;
    asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  };
  static auto* pool = [] {
    auto* p = new Pool;
    for (unsigned i = 0; i < BlockingThreads(); ++i)
      std::thread([p, i] {
        const std::string name = "web-blocking-" + std::to_string(i);
        pthread_setname_np(pthread_self(), name.c_str());
        p->ctx.run();
      }).detach();
    return p;
  }();
  return pool->ctx;
}
}  // namespace

unsigned BlockingThreads() {
  static const unsigned n = [] {
    const char* v = std::getenv("WEB_BLOCKING_THREADS");
    int x = v ? std::atoi(v) : 0;
    return x > 0 ? static_cast<unsigned>(x) : 32u;
  }();
  return n;
}

namespace {
// Blocking handlers alive in the process (held by route tables).
std::atomic<int> g_blockingHandlers{0};
struct BlockingMark {
  BlockingMark() { g_blockingHandlers.fetch_add(1, std::memory_order_relaxed); }
  ~BlockingMark() { g_blockingHandlers.fetch_sub(1, std::memory_order_relaxed); }
  BlockingMark(const BlockingMark&) = delete;
  BlockingMark& operator=(const BlockingMark&) = delete;
};

// Runs a blocking handler; a failure is reported and answered 500 unless something was written.
void RunBlocking(const webapp::Handler& h, webapp::WebContext& ctx) {
  auto fail = [&ctx](std::string_view what) {
    RecoveryReport(what);
    if (auto* c = dynamic_cast<Context*>(&ctx); c && !c->WrittenAny()) {
      c->ResetResponse();
      c->Status(500);
    }
  };
  try {
    h(ctx);
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    fail("unknown exception");
  }
}
}  // namespace

bool BlockingUsed() { return g_blockingHandlers.load(std::memory_order_relaxed) > 0; }

webapp::Handler Blocking(webapp::Handler h) {
  return [h = std::move(h), mark = std::make_shared<BlockingMark>()](webapp::WebContext& ctx) {
    // A connection with a worker of its own: nothing else waits for this thread.
    if (OnSoloWorker() && t_dispatch.server) {
      // A stop does not wait past its deadline for such a handler (see Shutdown).
      const Dispatching d = t_dispatch;
      d.server->BlockingEntered();
      d.worker->inBlockingHandler.store(true);
      RunBlocking(h, ctx);
      d.worker->inBlockingHandler.store(false);
      d.server->BlockingLeft();
      return;
    }
    auto answer = std::dynamic_pointer_cast<AnswerState>(ctx.Suspend());
    auto keep = answer->Hold();
    // Made here, on the request's thread: the handler may ask for it on the pool's thread.
    (void)ctx.CancelContext();
    asio::post(BlockingPool(), [h, &ctx, answer, keep] {
      RunBlocking(h, ctx);
      answer->Complete([](webapp::WebContext&) {});  // the answer is written already
    });
  };
}

// ---- server -------------------------------------------------------------------------------

HttpServer::HttpServer(std::shared_ptr<IoPool> pool, std::shared_ptr<Engine> engine,
                       webapp::ServerOptions options, std::shared_ptr<asio::ssl::context> tls,
                       std::string address)
    : pool_(std::move(pool)),
      engine_(std::move(engine)),
      options_(options),
      tls_(std::move(tls)),
      address_(std::move(address)) {}

HttpServer::~HttpServer() = default;

Status HttpServer::Listen() {
  std::string host = address_;
  std::string port;
  auto colon = host.rfind(':');
  if (colon == std::string::npos) return Fail("listen tcp " + address_ + ": missing port in address");
  port = host.substr(colon + 1);
  host.erase(colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  acceptWorker_ = &pool_->Acceptor();
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
  } else {
    tcp::resolver resolver(acceptWorker_->ctx);
    auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty())
      return Fail("listen tcp " + address_ + ": " + (ec ? ec.message() : "no address"));
    ep = results.begin()->endpoint();
  }
  int portNum = 0;
  try {
    portNum = std::stoi(port);
  } catch (...) {
    return Fail("listen tcp " + address_ + ": invalid port");
  }
  if (portNum < 0 || portNum > 65535) return Fail("listen tcp " + address_ + ": invalid port");
  ep.port(static_cast<unsigned short>(portNum));
  auto acc = std::make_unique<tcp::acceptor>(acceptWorker_->ctx);
  auto open = [&](const tcp::endpoint& e) {
    acc->open(e.protocol(), ec);
    if (ec) return;
    if (e.address().is_v6() && host.empty()) acc->set_option(asio::ip::v6_only(false), ec);
    acc->set_option(tcp::acceptor::reuse_address(true), ec);
    acc->bind(e, ec);
    if (ec) return;
    acc->listen(asio::socket_base::max_listen_connections, ec);
  };
  open(ep);
  if (ec && host.empty()) {  // no IPv6 here: all IPv4 interfaces
    acc = std::make_unique<tcp::acceptor>(acceptWorker_->ctx);
    ec.clear();
    open(tcp::endpoint(tcp::v4(), ep.port()));
  }
  if (ec) return Fail("listen tcp " + address_ + ": " + ec.message());
  port_ = acc->local_endpoint(ec).port();
  acceptor_ = std::move(acc);
  return Ok();
}

void HttpServer::Serve() {
  {
    std::lock_guard lk(mu_);
    acceptEnded_ = false;
  }
  // The server outlives its accept loop: its shutdown waits until the loop has ended.
  asio::post(acceptWorker_->ctx, [this] { AcceptLoop(); });
}

void HttpServer::AcceptLoop() {
  asio::co_spawn(
      acceptWorker_->ctx,
      [self = this]() -> asio::awaitable<void> {
        for (;;) {
          // Where handlers block, a connection gets a worker of its own while there is one, so
          // that such a handler runs where its request was read without holding up others.
          Worker* solo = BlockingUsed() ? self->pool_->TakeSolo(BlockingThreads()) : nullptr;
          Worker& w = solo ? *solo : self->pool_->Next();
          auto [ec, sock] = co_await self->acceptor_->async_accept(w.ctx, kUse);
          if (solo && (ec || self->Stopping())) self->ReleaseSolo(solo);
          if (self->Stopping()) break;
          if (ec) {
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
            PrintLine("http: Accept error: " + ec.message() + "; retrying\n");
            asio::steady_timer t(self->acceptWorker_->ctx, std::chrono::milliseconds(100));
            co_await t.async_wait(kUse);
            continue;
          }
          Worker* wp = &w;
          const std::size_t cap = self->options_.maxConnections;
          if (cap != 0 && self->connections_.load() >= cap && self->CloseLongestWaiting() > 0) {
            // The closed connections end on their own threads: wait for them briefly.
            asio::steady_timer t(self->acceptWorker_->ctx);
            for (int i = 0; i < 500 && self->connections_.load() >= cap; ++i) {
              t.expires_after(std::chrono::milliseconds(1));
              co_await t.async_wait(kUse);
            }
          }
          if (cap != 0 && self->connections_.load() >= cap) {
            asio::co_spawn(w.ctx, RefuseConnection(std::move(sock), self->tls_ != nullptr), asio::detached);
            if (solo) self->ReleaseSolo(solo);  // the refusal is a short write, not a connection
            continue;
          }
          self->connections_.fetch_add(1);
          if (self->tls_) {
            auto s = std::make_shared<Session<asio::ssl::stream<tcp::socket>>>(self, wp, std::move(sock),
                                                                               *self->tls_);
            asio::co_spawn(wp->ctx, decltype(s)::element_type::Run(std::move(s)), asio::detached);
          } else {
            auto s = std::make_shared<Session<tcp::socket>>(self, wp, std::move(sock));
            asio::co_spawn(wp->ctx, decltype(s)::element_type::Run(std::move(s)), asio::detached);
          }
        }
        PrintLine("http: Server closed\n");
        std::lock_guard lk(self->mu_);
        self->acceptEnded_ = true;
        self->cv_.notify_all();
      },
      asio::detached);
}

void HttpServer::ReleaseSolo(Worker* w) { pool_->ReleaseSolo(w); }

namespace {
// Runs `fn` on each connection of `server` carried by worker `w` (its thread only).
template <class F>
void ForEachSessionOf(const HttpServer* server, Worker& w, F&& fn) {
  w.ForEach([&](Watched* x) {
    if (auto* s = dynamic_cast<Session<tcp::socket>*>(x); s && s->Server() == server)
      fn(*s);
    else if (auto* t = dynamic_cast<Session<asio::ssl::stream<tcp::socket>>*>(x); t && t->Server() == server)
      fn(*t);
  });
}

// Runs `fn(worker)` on the thread of each worker (but one in a blocking handler, whose
// connection has a request in progress) and waits until all have run it or `limit` passed; `fn`
// outlives the call when a worker is late.
template <class F>
void OnWorkersThreads(const std::vector<Worker*>& workers, F fn, std::chrono::milliseconds limit) {
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t left = 0;
  };
  auto p = std::make_shared<Pending>();
  auto f = std::make_shared<F>(std::move(fn));
  for (Worker* w : workers) {
    if (w->inBlockingHandler.load()) continue;
    {
      std::lock_guard lk(p->mu);
      ++p->left;
    }
    const bool posted = w->gate->Post([p, f, w] {
      (*f)(*w);
      std::lock_guard lk(p->mu);
      --p->left;
      p->cv.notify_all();
    });
    if (!posted) {
      std::lock_guard lk(p->mu);
      --p->left;
    }
  }
  std::unique_lock lk(p->mu);
  p->cv.wait_for(lk, limit, [&] { return p->left == 0; });
}
}  // namespace

std::size_t HttpServer::CloseLongestWaiting() {
  // A few at a time, so that a stream of new connections does not look at every connection
  // for each one.
  const std::size_t want = std::max<std::size_t>(1, options_.maxConnections / 64);
  struct Found {
    std::mutex mu;
    std::vector<Clock::time_point> since;  // the longest waits of each worker
    std::size_t closed = 0;
  };
  auto found = std::make_shared<Found>();
  const auto workers = pool_->ConnectionWorkers();
  constexpr auto kLimit = std::chrono::milliseconds(500);
  const HttpServer* self = this;  // compared with, never used, on a late worker
  OnWorkersThreads(
      workers,
      [found, self, want](Worker& w) {
        std::vector<Clock::time_point> mine;
        ForEachSessionOf(self, w, [&](auto& s) {
          if (auto t = s.WaitingSince()) mine.push_back(*t);
        });
        if (mine.size() > want) {
          std::nth_element(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(want - 1), mine.end());
          mine.resize(want);
        }
        std::lock_guard lk(found->mu);
        found->since.insert(found->since.end(), mine.begin(), mine.end());
      },
      kLimit);
  Clock::time_point upTo;
  {
    std::lock_guard lk(found->mu);
    auto& v = found->since;
    if (v.empty()) return 0;
    const std::size_t k = std::min(want, v.size());
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k - 1), v.end());
    upTo = v[k - 1];
  }
  OnWorkersThreads(
      workers,
      [found, self, upTo](Worker& w) {
        std::size_t n = 0;
        ForEachSessionOf(self, w, [&](auto& s) { n += s.CloseIfWaitingSince(upTo) ? 1 : 0; });
        std::lock_guard lk(found->mu);
        found->closed += n;
      },
      kLimit);
  std::lock_guard lk(found->mu);
  return found->closed;
}

namespace {
// Servers (and so their I/O threads) that a stop left to blocking handlers still running.
void KeepUntilExit(std::shared_ptr<HttpServer> s) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::shared_ptr<HttpServer>>;
  std::lock_guard lk(mu);
  kept->push_back(std::move(s));
}
}  // namespace

void HttpServer::SessionStarted() {
  std::lock_guard lk(mu_);
  ++sessions_;
}

void HttpServer::SessionEnded() {
  connections_.fetch_sub(1);
  // Notified under the lock: once it is released the waiting shutdown may end the server.
  std::lock_guard lk(mu_);
  --sessions_;
  cv_.notify_all();
}

void HttpServer::Shutdown(const logproxy::CancelContext& ctx) {
  if (stopping_.exchange(true)) return;
  if (acceptor_) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    asio::post(acceptWorker_->ctx, [&] {
      boost::system::error_code ec;
      acceptor_->close(ec);
      std::lock_guard lk(mu);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
  }
  // Runs late on a worker that was in a blocking handler: refers to nothing of this call.
  auto forEachSession = [this](auto fn) {
    pool_->RunOnAll([this, fn](Worker& w) {
      w.ForEach([&](Watched* x) {
        if (auto* s = dynamic_cast<Session<tcp::socket>*>(x); s && s->Server() == this) fn(*s);
        if (auto* s = dynamic_cast<Session<asio::ssl::stream<tcp::socket>>*>(x); s && s->Server() == this)
          fn(*s);
      });
      FlushAccessLog();
    });
  };
  forEachSession([](auto& s) { s.CloseIfIdle(); });
  std::unique_lock lk(mu_);
  while (sessions_ > 0 && !ctx.Done()) {
    cv_.wait_for(lk, std::chrono::milliseconds(50));
    if (sessions_ > 0 && !ctx.Done()) {
      lk.unlock();
      forEachSession([](auto& s) { s.CloseIfIdle(); });
      lk.lock();
    }
  }
  if (sessions_ > 0) {
    lk.unlock();
    forEachSession([](auto& s) { s.ForceClose(); });
    lk.lock();
    // Closed connections end at once, unless a handler still runs on their thread: the
    // server must outlive every connection, so this wait has no bound, except for blocking
    // handlers on solo workers (a database that does not answer): the server is then kept
    // for them and the stop ends.
    auto waited = Clock::now();
    while (!cv_.wait_for(lk, std::chrono::milliseconds(50), [&] { return sessions_ == 0; })) {
      const int blocked = inBlocking_.load();
      auto self = blocked > 0 && sessions_ <= blocked ? weak_from_this().lock() : nullptr;
      if (self) {
        PrintLine("http: " + std::to_string(sessions_) +
                  " connection(s) still in a blocking handler at the stop deadline; not waiting for them\n");
        KeepUntilExit(std::move(self));
        break;
      }
      if (Clock::now() - waited >= std::chrono::seconds(5)) {
        waited = Clock::now();
        PrintLine("http: waiting for " + std::to_string(sessions_) + " connection(s) to end\n");
      }
    }
  }
  cv_.wait(lk, [&] { return acceptEnded_; });
  lk.unlock();
  pool_->RunOnAll([](Worker&) { FlushAccessLog(); });
  FlushForeignAccessLines();
}

}  // namespace ormel::webbeans
