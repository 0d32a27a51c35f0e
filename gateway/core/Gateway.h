// The gateway's shared state: the current application configuration, the module table with
// one first-in-first-out request queue per module, the requests sent to a worker and waiting
// for its answer, the wake-up keys that tell the container which modules have requests, and
// the change channel (room for one) through which configuration changes reach the container.
//
// One lock guards all of it; nothing waits or writes under it. Every wait is a stored
// completion: a pull that finds nothing leaves its callback, and the callback runs (outside
// the lock, on the thread that brought the item) when its item arrives. A waiter names its
// owner (the socket connection); CancelWaits drops an owner's waiters, and a waiter whose
// owner reports itself dead is skipped, so nothing is handed to a peer that has gone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gateway/core/AnswerHeaders.h"
#include "gateway/core/HttpRequest.h"
#include "viviriridi/api/AppConfig.h"

namespace gateway::core {

using viviriridi::api::AppConfigData;

// A module's name and version; on the socket written as name "||" version.
struct ModuleKeyPair {
  std::string ModuleID;
  std::string ModuleVersion;

  std::string Text() const { return ModuleID + "||" + ModuleVersion; }
  friend auto operator<=>(const ModuleKeyPair&, const ModuleKeyPair&) = default;
  friend bool operator==(const ModuleKeyPair&, const ModuleKeyPair&) = default;
};

// A request's serial number: a number, unique and increasing, written on the socket as its
// decimal text. The text is made only where it is written; none is 0.
class SerialNo {
 public:
  constexpr SerialNo() = default;
  constexpr explicit SerialNo(std::uint64_t value) : value_(value) {}
  // The number a peer wrote: plain decimal digits without a sign or a leading zero, at most
  // 2^63-1; any other text (and "0") is none.
  static SerialNo Parse(std::string_view text);
  constexpr std::uint64_t Value() const { return value_; }
  constexpr bool Empty() const { return value_ == 0; }
  std::string Text() const;
  friend constexpr auto operator<=>(SerialNo, SerialNo) = default;
  friend std::ostream& operator<<(std::ostream& os, SerialNo s);

 private:
  std::uint64_t value_ = 0;
};

// A module's answer to one HTTP request.
struct RetRspResult {
  int ErrCode = 0;      // HTTP status
  std::string RetData;  // body
  AnswerHeaders Header;
};

using ResultCallback = std::function<void(RetRspResult)>;

struct AppModuleData;

// One pending HTTP request.
struct AppModuleReq {
  core::SerialNo SerialNo;
  std::string ReqUrl;                           // the request path
  std::map<std::string, std::string> ReqQuery;  // first value of each query parameter
  std::string Method;
  std::string Dump;      // the request's HTTP/1.1 text, as "message" carries it
  ModuleKeyPair Module;  // the module it was queued for

 private:
  friend class Gateway;
  enum class State { Queued, Sent, Done };
  State state_ = State::Queued;
  // Whether a pull ever took it, and the peer process token of the last one: only that process
  // may answer it (also after a failed delivery put it back in its queue).
  bool handedOut_ = false;
  std::uint64_t deliveredTo_ = 0;
  // Deliveries that a worker refused or left unread (ReturnRequest with ReturnCause::Refused).
  int refused_ = 0;
  std::chrono::steady_clock::time_point sentAt_{};
  ResultCallback onResult_;
  AppModuleData* queuedIn_ = nullptr;
  std::list<std::shared_ptr<AppModuleReq>>::iterator pos_;
};

// One module of the table.
struct AppModuleData {
  std::string ModuleID;
  std::string ModuleVersion;
  int ModuleStatus = 1;  // 1 = present
  std::vector<std::string> Urls;
  std::list<std::shared_ptr<AppModuleReq>> ReqBuffer;  // oldest first
};

// Who waits: the id of its connection and, optionally, whether it is still alive and the token
// of the process behind it (0: unknown).
struct WaitOwner {
  std::uint64_t id = 0;
  std::function<bool()> alive;  // empty: always alive
  std::uint64_t process = 0;
};

enum class WaitStatus {
  Delivered,     // an item was there: the callback has run or runs at once
  Waiting,       // the callback is stored until an item arrives
  ModuleDown,    // "pullreq" for a module not in the table: nothing is stored
  TooManyWaits,  // the owner already has the maximum of stored waits: nothing is stored
};

struct GatewayOptions {
  // Unix time in nanoseconds; serial numbers are max(now, last + 1).
  std::function<std::int64_t()> clockNs;
  // Stored waits one owner (connection) may have at once.
  std::size_t maxWaitsPerOwner = 1024;
};

// Module status of a name and version absent from the table.
inline constexpr int kModuleAbsent = 2;

// The largest "message" frame (the bulk-string array with the command word, the module key,
// the serial number and the request's HTTP text) that a worker of every module type reads: the C
// and loader receivers take frames up to this size. It leaves room above the web front's default
// body bound (100 MiB) for the request line, the header (64 KiB at most) and the framing, so a
// request the front accepts by default reaches its worker; a request whose frame would be larger
// (a front configured for larger bodies) is answered 413 at once instead of being handed to a
// worker that must refuse it.
inline constexpr std::size_t kMaxMessageFrameBytes = 101u << 20;
// What the frame adds to the module key and the HTTP text, at most: the array header, the word
// "message", the serial number and four bulk-string headers with their line ends.
inline constexpr std::size_t kMessageFrameOverhead = 128;

// Bodies of the gateway's own answers for these two cases.
inline constexpr std::string_view kRefusedTwiceText = "request refused by its worker";
inline constexpr std::string_view kTooLargeText = "request too large for its module";

// Why a request goes back to its queue.
enum class ReturnCause {
  NotWritten,  // its pull's connection had closed before anything of it was written
  Refused,     // its worker refused it or left it unread (closed its connection, or its process
               // ended, before the whole "message" was taken)
};

class Gateway {
 public:
  using RequestFn = std::function<void(std::shared_ptr<AppModuleReq>)>;
  using KeyFn = std::function<void(ModuleKeyPair, std::int64_t)>;
  using ChangeFn = std::function<void(std::shared_ptr<const AppConfigData>)>;

  explicit Gateway(GatewayOptions options = {});
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // ---- configuration ----
  void UpdateAppConfigData(AppConfigData cfg);
  AppConfigData GetAppConfigData() const;
  // Rebuilds the module table from the configuration's modules. Each old entry's queued
  // requests move once: to the new entry of the same name and version, else to the first of
  // the same name, else to the module their path now matches; requests no module takes any
  // more are answered 404 "invalid url request". Entries that received requests under a new
  // key get a wake-up key, so the container learns to load them.
  void LoadAllModules(const AppConfigData& cfg);
  // LoadAllModules and UpdateAppConfigData in one step: the table is rebuilt before the new
  // configuration can be read.
  void ApplyAppConfig(AppConfigData cfg);

  // ---- configuration changes for the container (room for one unclaimed change) ----
  // Hands the change to the longest-waiting "pullappcfgchg", else keeps it in the slot;
  // while the slot is taken the change waits behind it. `placed` runs once it is handed on
  // or in the slot.
  void NotifyAppConfigDataChange(AppConfigData cfg, std::function<void()> placed = {});
  // The same, returning only once the change is placed.
  void NotifyAppConfigDataChangeAndWait(AppConfigData cfg);
  WaitStatus GetAppConfigChangeData(const WaitOwner& owner, ChangeFn fn);
  // A change whose delivery failed goes back to the front.
  void ReturnAppConfigChange(std::shared_ptr<const AppConfigData> cfg);

  // ---- wake-up keys ----
  // Takes one key with its count (the number of further recordings since it was taken).
  WaitStatus GetConsumerReq(const WaitOwner& owner, KeyFn fn);
  // Puts a key back at the front with `n` added to its count; -1 does nothing.
  void UpdateReqConsumerReqs(const ModuleKeyPair& key, std::int64_t n);

  // ---- requests ----
  // The oldest request of the module, recorded as sent before `fn` gets it.
  WaitStatus PullRequest(const WaitOwner& owner, const ModuleKeyPair& key, RequestFn fn);
  // A request whose delivery failed goes back to the front of its module's queue. A request
  // refused for the second time is not given back again: it is answered 502 "request refused
  // by its worker" and dropped (one error line with its serial number), so no request can go
  // back and forth between the gateway and its workers.
  void ReturnRequest(const std::shared_ptr<AppModuleReq>& req, ReturnCause cause = ReturnCause::Refused);
  // The request's "message" was written to its worker: its HTTP text is not needed any more
  // (only a failed write sends it again), so a request waiting for its answer does not hold it.
  void MessageWritten(const std::shared_ptr<AppModuleReq>& req);
  // Answers the request with this serial number (sent, or back in a queue after a failed
  // delivery); false for an unknown or already answered serial number. With `fromProcess` (the
  // process token of the worker connection that sent the answer) only a request that a pull of
  // that same process took last is answered: one never handed out or handed to another process
  // is refused too.
  bool DeliverResponse(SerialNo serial, RetRspResult result,
                       std::optional<std::uint64_t> fromProcess = std::nullopt);
  // The same for the text a worker sent; a text that is no serial number is unknown.
  bool DeliverResponse(std::string_view serialText, RetRspResult result, std::uint64_t fromProcess);

  // Drops every stored wait of the owner.
  void CancelWaits(std::uint64_t ownerId);

  // ---- delivered requests whose worker may not answer ----
  // The process behind token `process` has ended: every request delivered to it is answered
  // with `result` (502) now, and modules with queued requests get a wake-up key so the
  // container places them again. Returns how many requests were answered.
  std::size_t AnswerDeliveredTo(std::uint64_t process, const RetRspResult& result);
  // Answers with `result` (504) every request delivered more than `maxWait` before `now`. An
  // answer that arrives for it later is dropped with a log line. Returns how many.
  std::size_t ExpireDelivered(std::chrono::steady_clock::time_point now,
                              std::chrono::steady_clock::duration maxWait, const RetRspResult& result);
  // A module whose queue holds requests while no pull waits for it, for `after` or longer
  // (counted from the first call that saw it so), gets its wake-up key again; then the count
  // starts over. Returns how many keys were recorded. Requests queued while no container pulls
  // at all (nothing waits, no pull since the last call) are named at warn, at most once a minute.
  std::size_t WakeStalledQueues(std::chrono::steady_clock::time_point now,
                                std::chrono::steady_clock::duration after);

  // ---- the HTTP front ----
  // Queues the request for the module whose URL pattern covers its path (see
  // GetModuleIDAndVerByUrl) and records the module's wake-up key; `onResult` runs once with
  // the module's answer, on the thread that delivers it. No module: answered at once with 404 "invalid url
  // request". A request whose "message" would be larger than kMaxMessageFrameBytes: answered at
  // once with 413. Returns the serial number (none when answered at once). Callable from any thread.
  SerialNo SubmitRequest(const HttpRequest& request, ResultCallback onResult);
  // Releases a waiting request whose client went away: it leaves its queue or the sent
  // table and its callback is never called. False when it was answered already.
  bool ReleaseRequest(SerialNo serial);

  // Requests between submission and answer (queued or sent).
  std::size_t PendingCount() const;
  // Answers every pending request with `result` (for instance 503 when the gateway stops after
  // its drain deadline); returns how many were answered.
  std::size_t AnswerAllPending(const RetRspResult& result);

  // ---- look-ups ----
  // The module whose pattern covers the path: the path equals the pattern or continues it
  // with "/" (a pattern ending in "/" covers whatever continues it). Among covering patterns
  // the longest wins, list order breaks ties; ("", "") when none covers the path.
  std::pair<std::string, std::string> GetModuleIDAndVerByUrl(std::string_view path) const;
  // 1 when the module is in the table, kModuleAbsent otherwise.
  int GetModuleStatusByIDAndVer(const std::string& name, const std::string& version) const;
  // A serial number: unique and increasing even when the clock steps back.
  SerialNo NewSerial();

  struct Stats {
    std::size_t modules = 0, queued = 0, sent = 0, pullWaiters = 0, keyWaiters = 0, changeWaiters = 0,
                wakeupKeys = 0, pendingChanges = 0, blockedNotifiers = 0;
  };
  Stats GetStats() const;
  std::size_t QueueLength(const ModuleKeyPair& key) const;
  // Serial numbers queued for the module, oldest first.
  std::vector<SerialNo> QueuedSerials(const ModuleKeyPair& key) const;
  // The wake-up keys with their counts, in the order they are handed out.
  std::vector<std::pair<ModuleKeyPair, std::int64_t>> WakeupKeys() const;

 private:
  template <class F>
  struct Waiter {
    std::uint64_t owner;
    std::function<bool()> alive;
    F fn;
    std::uint64_t process = 0;
  };
  class Deferred;

  using RequestTable = std::unordered_map<std::uint64_t, std::shared_ptr<AppModuleReq>>;
  // Takes the request out of the table (and out of its module's queue when it waits there),
  // counts a sent one off and marks it done.
  std::shared_ptr<AppModuleReq> TakeLocked(RequestTable::iterator it);

  AppModuleData* FindByUrlLocked(std::string_view path) const;
  AppModuleData* FindByKeyLocked(const ModuleKeyPair& key) const;
  AppModuleData* RerouteLocked(const AppModuleReq& req) const;
  template <class F>
  bool PopLiveWaiterLocked(std::deque<Waiter<F>>& waiters, Waiter<F>& out);
  bool AddWaitLocked(std::uint64_t owner);
  void ReleaseWaitLocked(std::uint64_t owner);
  void EnqueueLocked(AppModuleData& module, const std::shared_ptr<AppModuleReq>& req, bool front,
                     Deferred& d);
  void RecordKeyLocked(const ModuleKeyPair& key, Deferred& d);
  void LoadAllModulesLocked(const AppConfigData& cfg, Deferred& d);
  void PlaceChangesLocked(Deferred& d);
  void MarkSentLocked(AppModuleReq& req, std::uint64_t process);

  // Takes a sent request out and answers it; remembers its serial number for late answers.
  void AnswerSentLocked(const std::shared_ptr<AppModuleReq>& req, const RetRspResult& result, Deferred& d);

  GatewayOptions options_;
  std::atomic<std::int64_t> lastSerial_{0};

  mutable std::mutex m_;
  AppConfigData appCfgData_;
  std::vector<std::unique_ptr<AppModuleData>> modules_;
  // Every request between submission and answer, by serial number.
  RequestTable requests_;
  std::size_t sentCount_ = 0;
  std::map<ModuleKeyPair, std::deque<Waiter<RequestFn>>> pullWaiters_;
  // Wake-up keys in hand-out order, with their index.
  std::list<std::pair<ModuleKeyPair, std::int64_t>> keys_;
  std::map<ModuleKeyPair, std::list<std::pair<ModuleKeyPair, std::int64_t>>::iterator> keyIndex_;
  std::deque<Waiter<KeyFn>> keyWaiters_;
  // Change channel: the slot (a returned change may make it hold two), its waiters, and
  // notifiers waiting for room.
  std::deque<std::shared_ptr<const AppConfigData>> changes_;
  std::deque<Waiter<ChangeFn>> changeWaiters_;
  std::deque<std::pair<std::shared_ptr<const AppConfigData>, std::function<void()>>> notifiers_;
  std::unordered_map<std::uint64_t, std::size_t> waitCount_;
  // Serial numbers answered by the gateway itself while their worker held them (502/504), the
  // latest kAnsweredEarlyKept, with the status given: an answer arriving later is dropped.
  static constexpr std::size_t kAnsweredEarlyKept = 4096;
  std::deque<std::uint64_t> answeredEarlyOrder_;
  std::unordered_map<std::uint64_t, int> answeredEarly_;
  // Modules seen with queued requests and no waiting pull, since when.
  std::map<ModuleKeyPair, std::chrono::steady_clock::time_point> stalledSince_;
  // The last pull of a container (any command that waits for work), as wall-clock time for the
  // operator (the gateway's start until the first); the last "no container" warning.
  std::chrono::system_clock::time_point lastPullWall_ = std::chrono::system_clock::now();
  bool pulledEver_ = false;
  bool pulledSinceSweep_ = false;
  std::optional<std::chrono::steady_clock::time_point> noContainerWarnedAt_;
  void NotePullLocked();
  void WarnNoContainerLocked(std::chrono::steady_clock::time_point now, Deferred& d);
};

}  // namespace gateway::core
