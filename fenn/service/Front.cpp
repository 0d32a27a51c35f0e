#include "fenn/service/Front.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <unordered_map>

#include "fenn/common/Allocator.h"
#include "fenn/common/Common.h"
#include "fenn/dbmigration/DBMigration.h"
#include "fenn/domainmodel/schema/DataSchema.h"
#include "fenn/notifier/Notifier.h"
#include "fenn/resolve/RequestCost.h"
#include "fenn/resolve/ResultBudget.h"
#include "fenn/resolve/appdbmanager.h"
#include "fenn/resolve/datacache.h"
#include "fenn/service/KeyedLocks.h"
#include "fenn/service/LibraryCheck.h"
#include "fenn/service/SchemaStore.h"
#include "fenn/service/Unpack.h"
#include "fenn/sqldb/DB.h"
#include "graphql/DocumentCache.h"
#include "graphql/Graphql.h"
#include "graphql/Json.h"
#include "ormel/utils/compressionex.h"
#include "ormel/utils/heapex.h"
#include "ormel/webbeans/Context.h"
#include "ormel/webbeans/Server.h"
#include "viviriridi/api/DBConf.h"

namespace fennservice {

namespace fs = std::filesystem;
using ormel::webapp::WebContext;

namespace {

auto& Log() { return fenn::common::Logger(); }

const auto kStart = std::chrono::steady_clock::now();

// A text from a request as it is logged or printed: at most kLoggedValueBytes, then "...".
constexpr std::size_t kLoggedValueBytes = 200;
std::string Cut(const std::string& text) { return CutText(text, kLoggedValueBytes); }

// An error the front makes itself: its text and an empty "locations" list.
graphql::GraphQLError FrontError(std::string text) {
  return graphql::GraphQLError{std::move(text), {}, std::nullopt, {}, /*listLocations=*/true};
}

graphql::ExecutionResult ErrorResult(const std::string& text) {
  graphql::ExecutionResult r;
  r.data = graphql::Value();
  r.errors.push_back(FrontError(text));
  return r;
}

// The second segment of the path with leading and trailing "/" trimmed.
std::string AppNameOfPath(std::string path) {
  std::size_t b = path.find_first_not_of('/');
  if (b == std::string::npos) return "";
  std::size_t e = path.find_last_not_of('/');
  path = path.substr(b, e - b + 1);
  std::size_t s1 = path.find('/');
  if (s1 == std::string::npos) return "";
  std::size_t s2 = path.find('/', s1 + 1);
  return path.substr(s1 + 1, s2 == std::string::npos ? std::string::npos : s2 - s1 - 1);
}

std::string NowText() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string frac = std::to_string(ns % 1000000000);
  frac.insert(0, 9 - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  char zone[64];
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  const double mono = duration<double>(steady_clock::now() - kStart).count();
  char m[64];
  std::snprintf(m, sizeof m, "m=+%.9f", mono);
  return std::string(date) + (frac.empty() ? "" : "." + frac) + " " + zone + " " + m;
}

// Response names of the top-level fields of the executed operation, each with the response names
// of its "create", "update" and "delete" fields and whether it selects "timestamp" itself.
struct StampPlan {
  std::map<std::string, std::vector<std::string>> stamps;  // top-level key → keys to stamp
};

// The document's fragments by name.
using FragmentIndex = std::unordered_map<std::string_view, const graphql::ast::FragmentDefinition*>;

FragmentIndex IndexFragments(const graphql::ast::Document& doc) {
  FragmentIndex index;
  for (const auto& d : doc.definitions)
    if (auto* const* f = std::get_if<const graphql::ast::FragmentDefinition*>(&d))
      index.emplace((*f)->name.value, *f);
  return index;
}

// The fields of a selection set, fragments followed. Each fragment is followed once: a spread
// repeated (in the set or in the fragments it spreads) adds no field, and following every spread
// would cost twice as much for each level of a fragment that spreads the next one twice.
void CollectFields(const graphql::ast::SelectionSet* set, const FragmentIndex& fragments,
                   std::set<std::string_view>& followed, std::vector<const graphql::ast::Field*>& out,
                   int depth = 0) {
  using graphql::ast::Selection;
  if (!set || depth > 32) return;
  for (const Selection* s : set->selections) {
    if (s->kind == Selection::Kind::Field) {
      out.push_back(static_cast<const graphql::ast::Field*>(s));
    } else if (s->kind == Selection::Kind::InlineFragment) {
      CollectFields(static_cast<const graphql::ast::InlineFragment*>(s)->selectionSet, fragments, followed,
                    out, depth + 1);
    } else {
      const auto* spread = static_cast<const graphql::ast::FragmentSpread*>(s);
      auto f = fragments.find(spread->name.value);
      if (f != fragments.end() && followed.insert(spread->name.value).second)
        CollectFields(f->second->selectionSet, fragments, followed, out, depth + 1);
    }
  }
}

void CollectFields(const graphql::ast::SelectionSet* set, const FragmentIndex& fragments,
                   std::vector<const graphql::ast::Field*>& out) {
  std::set<std::string_view> followed;
  CollectFields(set, fragments, followed, out);
}

StampPlan PlanStamps(const graphql::ast::Document* doc) {
  StampPlan plan;
  if (!doc) return plan;
  const graphql::ast::OperationDefinition* op = nullptr;
  for (const auto& d : doc->definitions)
    if (auto* const* o = std::get_if<const graphql::ast::OperationDefinition*>(&d)) {
      if (op) return plan;  // several operations and no operation name: nothing ran
      op = *o;
    }
  if (!op) return plan;
  const FragmentIndex fragments = IndexFragments(*doc);
  std::vector<const graphql::ast::Field*> top;
  CollectFields(op->selectionSet, fragments, top);
  for (const auto* f : top) {
    std::vector<const graphql::ast::Field*> inner;
    CollectFields(f->selectionSet, fragments, inner);
    std::vector<std::string>& keys = plan.stamps[std::string(f->ResponseName())];
    for (const auto* g : inner)
      if (g->name.value == "create" || g->name.value == "update" || g->name.value == "delete")
        keys.emplace_back(g->ResponseName());
  }
  return plan;
}

}  // namespace

void FennSettings::Wire(ormel::boot::Binder& b) {
  b.Property(schemaRoot, "fennservice.schemaroot", std::string(kDefaultSchemaRoot));
  b.Property(maxJsonValues, "fennservice.maxjsonvalues", kDefaultMaxJsonValues);
  b.Property(maxResultBytes, "fennservice.maxresultbytes", kDefaultMaxResultBytes);
  b.Property(maxResultBytesAll, "fennservice.maxresultbytesall", kDefaultMaxResultBytesAll);
  b.Property(schemaRootMaxBytes, "fennservice.schemarootmaxbytes", kDefaultSchemaRootMaxBytes);
  b.Property(maxVersionsPerApp, "fennservice.maxversionsperapp", kDefaultMaxVersionsPerApp);
  b.Property(maxLibraryBytes, "fennservice.maxlibrarybytes", kDefaultMaxLibraryBytes);
  b.Property(libraryCheckMs, "fennservice.librarycheckms", kDefaultLibraryCheckMs);
  b.Property(maxQueryCost, "fennservice.maxquerycost", kDefaultMaxQueryCost);
  b.Property(requestTimeoutMs, "fennservice.requesttimeoutms", kDefaultRequestTimeoutMs);
  b.Property(maxNotifyWaits, "fennservice.maxnotifywaits", kDefaultMaxNotifyWaits);
  b.Property(notifyWaitMs, "fennservice.notifywaitms", kDefaultNotifyWaitMs);
  b.Property(cacheMaxBytes, "fennservice.cachemaxbytes",
             static_cast<std::int64_t>(graphqlresolve::DataCache::kDefaultMaxBytes));
}

void Controller::InitWebBean(ormel::webapp::WebContainer& c) {
  SetSchemaRoot(settings_.schemaRoot);
  SetMaxJsonValues(settings_.maxJsonValues);
  SetMaxResultBytes(settings_.maxResultBytes);
  SetMaxResultBytesAll(settings_.maxResultBytesAll);
  SetSchemaRootBounds(settings_.schemaRootMaxBytes, settings_.maxVersionsPerApp);
  SetLibraryBounds(settings_.maxLibraryBytes, settings_.libraryCheckMs);
  SetRequestBounds(settings_.maxQueryCost, settings_.requestTimeoutMs);
  SetNotifyWaits(settings_.maxNotifyWaits, settings_.notifyWaitMs);
  graphqlresolve::dataCache().SetMaxBytes(
      static_cast<std::size_t>(std::max<std::int64_t>(0, settings_.cacheMaxBytes)));
  c.GET("/dapo/dataprovider/healthcheck", [](WebContext& ctx) { ctx.String(200, std::string_view{}); });
  c.POST("/dapo/*path", ormel::webbeans::Blocking([](WebContext& ctx) { DataProvide(ctx); }));
}

RequestTransaction::~RequestTransaction() {
  if (!id_.empty()) (void)graphqlresolve::appDBManager().RollbackTransaction(id_, app_);
}

ormel::Status RequestTransaction::Begin(const std::string& id) {
  auto st = graphqlresolve::appDBManager().BeginTransaction(id, app_);
  if (st) id_ = id;
  return st;
}

ormel::Result<SysVars> extractSysVars(const graphql::Value& variables) {
  SysVars v;
  auto boolVar = [&](const char* name, bool& out) -> ormel::Status {
    const graphql::Value* x = variables.IsObject() ? variables.Find(name) : nullptr;
    if (!x) return ormel::Ok();
    if (!x->IsBool()) return ormel::Fail(std::string(name) + " type switching be failed");
    out = x->AsBool();
    return ormel::Ok();
  };
  if (auto st = boolVar("enabletrans", v.enabletrans); !st) return tl::unexpected(st.error());
  if (auto st = boolVar("enablermkeyname", v.enablermkeyname); !st) return tl::unexpected(st.error());
  if (auto st = boolVar("enabletsstring", v.enabletsstring); !st) return tl::unexpected(st.error());
  if (const graphql::Value* x = variables.IsObject() ? variables.Find("dmodelversion") : nullptr) {
    if (!x->IsString()) return ormel::Fail("dmodelversion type switching be failed");
    v.appver = x->AsString();
  }
  return v;
}

namespace {

// appendTimeStamp with the request's document parsed already (none: it did not parse).
void AppendTimeStamp(graphql::ExecutionResult& r, const graphql::ast::Document* doc, bool asText) {
  if (!r.data || !r.data->IsObject()) return;
  const StampPlan plan = PlanStamps(doc);
  for (auto& [key, value] : r.data->MutableObject()) {
    if (value.IsNull()) continue;
    if (!value.IsObject()) {
      Log().Error("data type switching is failed");
      continue;
    }
    auto it = plan.stamps.find(key);
    if (it == plan.stamps.end()) continue;
    for (auto& [name, member] : value.MutableObject()) {
      if (!member.IsObject()) continue;
      if (std::find(it->second.begin(), it->second.end(), name) == it->second.end()) continue;
      if (member.Find("timestamp")) continue;  // a real field of that name
      const std::string stamp = asText
                                    ? NowText()
                                    : std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                         std::chrono::system_clock::now().time_since_epoch())
                                                         .count());
      member.MutableObject().emplace_back("timestamp", graphql::Value(stamp));
    }
  }
}

}  // namespace

void appendTimeStamp(graphql::ExecutionResult& r, const std::string& query, bool asText) {
  auto doc = graphql::Parse(query);
  AppendTimeStamp(r, doc ? &*doc : nullptr, asText);
}

namespace {
bool WordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
}  // namespace

std::string removeJsonKeyName(std::string_view text) {
  // Every `"word":` goes (word: letters, digits, "_"), wherever it stands, scanning from the left.
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t quote = text.find('"', i);
    if (quote == std::string_view::npos) break;
    std::size_t j = quote + 1;
    while (j < text.size() && WordChar(text[j])) ++j;
    const bool key = j > quote + 1 && j + 1 < text.size() && text[j] == '"' && text[j + 1] == ':';
    out.append(text.substr(i, quote - i));
    if (key) {
      i = j + 2;
    } else {
      out.push_back('"');
      i = quote + 1;
    }
  }
  if (i < text.size()) out.append(text.substr(i));
  return out;
}

namespace {

// A committed request whose notification could not be sent is never lost silently.
void NotSent(const std::string& transid, const ormel::Status& st) {
  if (!st) Log().Error("[Fenn]", "notification of TransID [" + transid + "] not sent:", st.error().Text());
}

std::atomic<std::int64_t> notifyWaitsMost{kDefaultMaxNotifyWaits};
std::atomic<std::int64_t> notifyWaitMs{kDefaultNotifyWaitMs};
std::atomic<std::int64_t> notifyWaiting{0};

// The outcome of one mutation's notification, which its request waits for for a while.
struct Delivery {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool gaveUp = false;  // the request answered without it
  ormel::Status status = ormel::Ok();
};

// A mutation waits for its own delivery, but only while fewer than notifyWaitsMost requests wait
// for theirs and for notifyWaitMs at most (a broker that is away could otherwise hold every
// handler thread): then it answers, and the outcome is logged when it is known.
void NotifyMutation(std::string text, const std::string& transid) {
  if (notifyWaiting.fetch_add(1, std::memory_order_relaxed) >=
      notifyWaitsMost.load(std::memory_order_relaxed)) {
    notifyWaiting.fetch_sub(1, std::memory_order_relaxed);
    Log().Warn("[Fenn]", "TransID [" + transid + "] answers without waiting for its notification:",
               "as many requests wait for theirs as fennservice.maxnotifywaits allows");
    notifier::dataNotifier().SendDataNotificationNoWait(
        text, [transid](const ormel::Status& st) { NotSent(transid, st); });
    return;
  }
  auto d = std::make_shared<Delivery>();
  notifier::dataNotifier().SendDataNotificationNoWait(text, [d, transid](const ormel::Status& st) {
    std::lock_guard lk(d->mu);
    if (d->gaveUp) {
      NotSent(transid, st);
      return;
    }
    d->done = true;
    d->status = st;
    d->cv.notify_one();
  });
  const std::int64_t ms = notifyWaitMs.load(std::memory_order_relaxed);
  bool delivered = false;
  ormel::Status status = ormel::Ok();
  {
    std::unique_lock lk(d->mu);
    delivered = d->cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return d->done; });
    if (delivered) {
      status = d->status;
    } else {
      d->gaveUp = true;
    }
  }
  notifyWaiting.fetch_sub(1, std::memory_order_relaxed);
  if (delivered) {
    NotSent(transid, status);
  } else {
    Log().Warn("[Fenn]", "TransID [" + transid + "] answers without waiting for its notification:",
               "no delivery within", ms, "ms (fennservice.notifywaitms)");
  }
}

// {"TransID","Data"} of a successful request, "Data" written as the reply writes "data" (members in
// ascending byte order of their names), straight from the result: no other copy of it is made. A
// mutation waits for its own delivery within bounds (NotifyMutation); a query hands its message on
// and answers at once, whatever the broker does (a failure is logged when it is known).
void Notify(const graphql::ExecutionResult& r, const std::string& transid, bool mutation) {
  std::string text = R"({"TransID":)";
  text += graphql::ValueToJsonText(graphql::Value(transid));
  text += R"(,"Data":)";
  if (r.data)
    text += graphql::ValueToJsonText(*r.data, /*sortKeys=*/true);
  else
    text += "null";
  text += '}';
  if (mutation) {
    NotifyMutation(std::move(text), transid);
    return;
  }
  notifier::dataNotifier().SendDataNotificationNoWait(
      text, [transid](const ormel::Status& st) { NotSent(transid, st); });
}

void postActionAfterGraphql(const std::string& app, graphql::ExecutionResult& r,
                            const graphql::ast::Document* doc, bool mutation, bool inTrans,
                            const std::string& transid, bool tsText) {
  auto& mgr = graphqlresolve::appDBManager();
  if (!r.errors.empty()) {
    std::string msgs;
    // Messages may repeat request values (a filter text, an argument): each is cut to a bound.
    for (const auto& e : r.errors) msgs += (msgs.empty() ? "" : " ") + Cut(e.message);
    std::printf("errors: [%s]\n", msgs.c_str());
    std::fflush(stdout);
    if (inTrans) (void)mgr.RollbackTransaction(transid, app);
  } else {
    bool notify = true;
    if (inTrans) {
      if (auto st = mgr.CommitTransaction(transid, app); !st) {
        r.errors.push_back(FrontError(st.error().Text()));
        notify = false;
      }
    }
    // The message is built only when a notifier can send it.
    if (notify && notifier::dataNotifier().Enabled()) Notify(r, inTrans ? transid : std::string(), mutation);
  }
  if (!r.extensions.IsObject()) r.extensions = graphql::Value::Object();
  AppendTimeStamp(r, doc, tsText);
}

}  // namespace

namespace {
std::atomic<std::int64_t> requestJsonValues{kDefaultMaxJsonValues};
}  // namespace

void SetMaxJsonValues(std::int64_t n) {
  requestJsonValues.store(std::max<std::int64_t>(1, n), std::memory_order_relaxed);
}

namespace {
std::atomic<std::int64_t> resultBytes{kDefaultMaxResultBytes};
// The result bytes of all requests together; replaced at start (requests that began before keep
// the one they charged).
std::shared_ptr<graphqlresolve::SharedResultBytes>& AllResults() {
  static auto* all = new std::shared_ptr<graphqlresolve::SharedResultBytes>(
      std::make_shared<graphqlresolve::SharedResultBytes>(
          static_cast<std::size_t>(kDefaultMaxResultBytesAll)));
  return *all;
}
std::mutex allResultsMu;
std::shared_ptr<graphqlresolve::SharedResultBytes> CurrentAllResults() {
  std::lock_guard lk(allResultsMu);
  return AllResults();
}
// A request, or all requests together, held more than this: once no request holds results, the
// freed memory goes back to the system instead of staying with the allocator.
constexpr std::size_t kReleaseAfterBytes = std::size_t{16} << 20;
std::atomic<bool> largeSinceRelease{false};
}  // namespace

void SetMaxResultBytesAll(std::int64_t n) {
  std::lock_guard lk(allResultsMu);
  AllResults() = std::make_shared<graphqlresolve::SharedResultBytes>(
      static_cast<std::size_t>(std::max<std::int64_t>(1, n)));
}

void SetMaxResultBytes(std::int64_t n) {
  resultBytes.store(std::max<std::int64_t>(1, n), std::memory_order_relaxed);
  // A value larger than a whole result is never read whole (a large object is read in pieces).
  sqldb::SetMaxValueBytes(static_cast<std::size_t>(std::max<std::int64_t>(1, n)));
}

namespace {
std::atomic<std::int64_t> maxQueryCost{kDefaultMaxQueryCost};
std::atomic<std::int64_t> requestTimeoutMs{kDefaultRequestTimeoutMs};
}  // namespace

void SetRequestBounds(std::int64_t maxCost, std::int64_t timeoutMs) {
  maxQueryCost.store(std::max<std::int64_t>(1, maxCost), std::memory_order_relaxed);
  requestTimeoutMs.store(std::max<std::int64_t>(0, timeoutMs), std::memory_order_relaxed);
}

void SetNotifyWaits(std::int64_t most, std::int64_t ms) {
  notifyWaitsMost.store(std::max<std::int64_t>(0, most), std::memory_order_relaxed);
  notifyWaitMs.store(std::max<std::int64_t>(0, ms), std::memory_order_relaxed);
}

std::pair<std::optional<graphql::ExecutionResult>, bool> executeQueryWithBody(const std::string& path,
                                                                              const std::string& body) {
  Log().Info(kFennLogPrefix, CutPath(path));
  const std::string app = AppNameOfPath(path);
  auto parsed =
      graphql::ValueFromJsonText(std::string_view(body), graphql::kMaxJsonDepth,
                                 static_cast<std::size_t>(requestJsonValues.load(std::memory_order_relaxed)));
  if (!parsed) return {ErrorResult(parsed.error()), false};
  if (parsed->IsNull()) *parsed = graphql::Value::Object();
  if (!parsed->IsObject()) return {ErrorResult("JSON body is not an object"), false};
  Log().Info("get a new request: ", Cut(app));
  // Values share their storage: the look-ups below copy no member.
  graphql::Value vars = graphql::Value::Object();
  if (const graphql::Value* v = parsed->Find("variables")) {
    if (!v->IsObject()) return {ErrorResult("variables type switching be failed"), false};
    vars = *v;
  }
  auto sys = extractSysVars(vars);
  if (!sys) return {ErrorResult(sys.error().Text()), false};
  auto schema = getSchemaData(app, sys->appver);
  if (!schema) {
    Log().Warn("not find schema: " + Cut(app) + ", " + Cut(sys->appver));
    return {std::nullopt, sys->enablermkeyname};
  }
  const graphql::Value* q = parsed->Find("query");
  if (!q || !q->IsString()) return {ErrorResult("body of request is invalid"), false};

  graphql::Request greq;
  greq.query = q->AsString();
  greq.variables = std::move(vars);
  greq.rootValue = graphql::Value::Object();
  // The reply and the notification write lists alike: each list is written once, as it completes.
  greq.listOutput = fenn::common::kReplyListOutput;
  std::string transid;
  // The schema's prepared document (parsed and validated once per text) serves the transaction
  // decision, the execution and the time stamps.
  const graphql::Schema& gschema = *schema->schema;
  const std::shared_ptr<const graphql::PreparedDocument> prepared =
      gschema.finalized() ? gschema.Documents().Get(greq.query) : nullptr;
  const graphql::ast::Document* document = prepared && prepared->document ? &*prepared->document : nullptr;
  const bool mutation = document && fenn::common::IsMutationDocument(*document);
  const bool inTrans = sys->enabletrans && mutation;
  // A request past its cost is refused before any statement (and before its transaction).
  if (document != nullptr && prepared->valid()) {
    const auto most = static_cast<std::uint64_t>(maxQueryCost.load(std::memory_order_relaxed));
    if (const std::uint64_t cost = graphqlresolve::RequestCost(gschema, *document, most); cost > most) {
      Log().Warn("[Fenn]", "request of", Cut(app), "refused: it would cost more than", most);
      return {ErrorResult("the request would cost more than " + std::to_string(most) +
                          " (fennservice.maxquerycost): ask for fewer fields or smaller pages"),
              false};
    }
  }
  RequestTransaction trans(app);
  if (inTrans) {
    transid = fenn::common::NewTransID();
    greq.rootValue = graphql::Value(graphql::ObjectMembers{{"transid", graphql::Value(transid)}});
    if (auto st = trans.Begin(transid); !st) return {ErrorResult(st.error().Text()), false};
  }
  const auto budget = [&] {
    auto b = std::make_shared<graphqlresolve::ResultBudget>(
        static_cast<std::size_t>(resultBytes.load(std::memory_order_relaxed)), CurrentAllResults());
    b->SetDeadline(requestTimeoutMs.load(std::memory_order_relaxed));
    return std::shared_ptr<const graphqlresolve::ResultBudget>(std::move(b));
  }();
  greq.context = graphql::Value(
      graphql::ObjectMembers{{"appname", graphql::Value(app)},
                             {graphqlresolve::ResultBudget::kContextKey,
                              graphql::Value(std::shared_ptr<const graphql::HostObject>(budget))}});
  // A query's statements share one connection and one read transaction, ended with the request.
  if (!inTrans) graphqlresolve::ReadInOneTransaction(greq, app);
  graphql::ExecutionResult r = prepared ? graphql::ExecutePrepared(gschema, *prepared, std::move(greq))
                                        : graphql::ExecuteRequest(gschema, std::move(greq));
  if (budget->Exceeded()) {
    // What was read so far is dropped: the request gets one error, and a mutation rolls back.
    Log().Warn("[Fenn]", "request of", Cut(app), "stopped:", budget->ErrorText());
    r = ErrorResult(budget->ErrorText());
  }
  // Requests of moderate results at once hold as much together as one large one.
  if (budget->Used() > kReleaseAfterBytes || CurrentAllResults()->Used() > kReleaseAfterBytes)
    largeSinceRelease.store(true, std::memory_order_relaxed);
  postActionAfterGraphql(app, r, document, mutation, inTrans, transid, sys->enabletsstring);
  trans.Ended();
  return {std::move(r), sys->enablermkeyname};
}

void DataProvide(WebContext& ctx) {
  const std::string path = ctx.URLPath();
  if (path.rfind("/dapo/pubschema", 0) == 0) {
    PubSchema(ctx);
    return;
  }
  // The body as the server holds it, not a copy.
  auto [result, rmKeys] = executeQueryWithBody(path, ctx.Request().body());
  WriteReply(ctx, std::move(result), rmKeys);
  ReleaseAfterLargeResults();
}

void WriteReply(WebContext& ctx, std::optional<graphql::ExecutionResult>&& result, bool rmKeys) {
  if (!result) {
    ctx.JSONBlob(200, "null");
    return;
  }
  const std::string text = fenn::common::ReplyJsonText(std::move(*result));
  if (!rmKeys) {
    ctx.JSONBlob(200, text);
    return;
  }
  const std::string plain = removeJsonKeyName(text);
  // The reply carries the application's data: its length at Info, the text only at Debug.
  Log().Info("[Fenn]", "reply without key names:", plain.size(), "bytes");
  Log().Debug(plain);
  ctx.String(200, std::string_view(plain));
}

namespace {
// Memory freed after the release (replies still being sent, notifications still travelling) is
// given back by a few later releases, spaced out, each only while no request holds results.
ormel::heapex::HeapReleaser& LaterReleases() {
  static auto* releaser = new ormel::heapex::HeapReleaser(
      {std::chrono::milliseconds(250), std::chrono::milliseconds(1000), std::chrono::milliseconds(3000)},
      [] { return CurrentAllResults()->Used() == 0; });
  return *releaser;
}
}  // namespace

void ReleaseAfterLargeResults() {
  if (CurrentAllResults()->Used() == 0 && largeSinceRelease.exchange(false, std::memory_order_relaxed)) {
    const char* call = ormel::heapex::ReleaseFreeMemory();
    Log().Debug("[Fenn]", "freed memory given back to the system:", call);
    LaterReleases().Note();
  }
}

// ---- Publication ----------------------------------------------------------------------------

bool isSchemaExisted(const std::string& app, const std::string& ver) {
  if (app.empty() && ver.empty()) return true;  // the root itself
  auto dir = VersionDir(app, ver);
  if (!dir) return false;
  std::error_code ec;
  const bool exists = fs::exists(*dir, ec);
  if (ec) Log().Warn(kFennLogPrefix, ec.message());
  return exists && !ec;
}

namespace {

std::atomic<std::int64_t> rootMaxBytes{kDefaultSchemaRootMaxBytes};
std::atomic<std::int64_t> maxVersions{kDefaultMaxVersionsPerApp};
std::atomic<std::int64_t> libraryMaxBytes{kDefaultMaxLibraryBytes};
std::atomic<std::int64_t> libraryCheckMs{kDefaultLibraryCheckMs};

// Publications of one version run one at a time (they share its work directory), migrations of
// one application too (they create the same tables); others go on beside them.
KeyedLocks& VersionLocks() {
  static auto* l = new KeyedLocks;  // never destroyed: a stop may leave publications running
  return *l;
}
KeyedLocks& MigrationLocks() {
  static auto* l = new KeyedLocks;
  return *l;
}

// Published versions of an application (its directories that are not work directories).
std::int64_t VersionCount(const std::string& app) {
  std::int64_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(SchemaRoot() + "/" + app, ec)) {
    std::error_code e2;
    if (e.is_directory(e2) && e.path().filename().string().rfind('.', 0) != 0) ++n;
  }
  return n;
}

// The bounds of the schema root across all publications. Unpacking runs one at a time, so the
// bytes below the root hold every library in flight; a publication counts toward its
// application's versions from its count check until it is published or refused.
struct RootBounds {
  std::mutex mu;  // held for the count check and for each unpacking with its byte checks
  std::map<std::string, std::int64_t> inFlight;
};
RootBounds& Bounds() {
  static auto* b = new RootBounds;
  return *b;
}

// A publication's place among its application's versions, given back when it ends.
class VersionSlot {
 public:
  explicit VersionSlot(std::string app) : app_(std::move(app)) {}
  VersionSlot(const VersionSlot&) = delete;
  VersionSlot& operator=(const VersionSlot&) = delete;
  ~VersionSlot() {
    std::lock_guard lk(Bounds().mu);
    auto it = Bounds().inFlight.find(app_);
    if (it != Bounds().inFlight.end() && --it->second <= 0) Bounds().inFlight.erase(it);
  }

 private:
  std::string app_;
};

}  // namespace

namespace {

// The parts of a publication's body in order, logged as they come: a file part by its file and
// form name, a value by its form name and length (its text only at Debug: it is part of a request
// body); each log line ends with its own line feed. Returns the file names in body order.
std::vector<std::string> LogPartsInOrder(WebContext& ctx) {
  std::vector<std::string> files;
  auto boundary = ormel::multipart::BoundaryFromContentType(ctx.GetHeader("Content-Type"));
  if (!boundary) return files;
  ormel::multipart::Disposition d;
  std::string value;
  bool file = false;
  ormel::multipart::Reader reader(
      *boundary,
      {.onPartBegin =
           [&](const ormel::multipart::PartHeader& h) {
             d = ormel::multipart::ParseDisposition(h.Get("Content-Disposition"));
             if (d.type != "form-data") d.name.clear();
             file = !d.filename.empty();
             value.clear();
             Log().Info("FileName=[" + d.filename + "], FormName=[" + d.name + "]");
             if (file) files.push_back(d.filename);
             return ormel::Ok();
           },
       .onPartData =
           [&](std::string_view bytes) {
             if (!file && value.size() < (std::size_t{1} << 20)) value.append(bytes);
             return ormel::Ok();
           },
       .onPartEnd =
           [&] {
             if (!file) {
               Log().Info("FormName=[" + d.name + "], FormData length " + std::to_string(value.size()));
               Log().Debug("FormData=[" + value + "]");
             }
             return ormel::Ok();
           }});
  if (auto st = reader.Feed(ctx.Request().body()); !st) Log().Warn(kFennLogPrefix, st.error().Text());
  return files;
}

}  // namespace

void SetSchemaRootBounds(std::int64_t maxBytes, std::int64_t versionsPerApp) {
  rootMaxBytes.store(std::max<std::int64_t>(1, maxBytes), std::memory_order_relaxed);
  maxVersions.store(std::max<std::int64_t>(1, versionsPerApp), std::memory_order_relaxed);
}

void SetLibraryBounds(std::int64_t maxBytes, std::int64_t checkMs) {
  libraryMaxBytes.store(std::max<std::int64_t>(1, maxBytes), std::memory_order_relaxed);
  libraryCheckMs.store(std::max<std::int64_t>(1, checkMs), std::memory_order_relaxed);
}

namespace {

// Checks the unpacked library in `dir` (to be published at `versionDir`) in a child process and
// creates its tables there: nothing of it is loaded into this process.
CheckOutcome CheckAndMigrate(const std::string& app, const std::string& dir, const std::string& versionDir) {
  LibraryCheck check;
  check.dir = dir;
  check.versionDir = versionDir;
  check.deadline = std::chrono::milliseconds(libraryCheckMs.load(std::memory_order_relaxed));
  auto url = viviriridi::api::GetDBUrlByServiceConf(kDBService);
  if (!url) return CheckOutcome{CheckOutcome::Kind::kMigrationFailed, url.error().Text()};
  check.migrate = LibraryCheck::Database{url->DBType, url->Url};
  auto appLock = MigrationLocks().Lock(app);
  CheckOutcome outcome = CheckInChild(check);
  if (outcome.kind == CheckOutcome::Kind::kMigrationFailed && !url->AddressSet) {
    Log().Warn(viviriridi::api::NoDatabaseAddressText(kDBService));
  }
  return outcome;
}

}  // namespace

void PubSchema(WebContext& ctx) {
  const std::string app = ctx.QueryParam("appname");
  const std::string ver = ctx.QueryParam("appver");
  Log().Info(kFennLogPrefix, "pub a new schema", CutPath(app), CutPath(ver));
  if (!ormel::webbeans::AuthenticatedPeer(ctx)) {
    Log().Warn(kFennLogPrefix, "pubschema refused: the peer is not authenticated");
    ctx.String(403, std::string_view(
                        "forbidden: domain-model libraries are accepted only from an authenticated peer"));
    return;
  }
  auto refuse = [&](int status, const std::string& text) {
    Log().Warn(kFennLogPrefix, "publication of", CutPath(app), CutPath(ver), "refused:", CutPath(text));
    ctx.String(status, std::string_view(text));
  };
  auto existed = [&] {
    const std::string text = "schema(" + app + "," + ver + ") is existed";
    Log().Info(CutPath(text));
    ctx.String(200, std::string_view(text));
  };
  // What a publication that never reached its migration answers: its migration plug-in is missing.
  const std::string missing = std::string("[DBMigrator] not find schema file: ") + SchemaRoot() + "/" + app +
                              "/" + ver + "/" + kMigrationPlugin;
  if (!ValidPathName(app) || !ValidPathName(ver)) {
    if (isSchemaExisted(app, ver)) return existed();  // both empty: the root itself
    Log().Error("invalid path: " + CutPath(SchemaRoot() + "/" + app + "/" + ver));
    refuse(400, missing);
    return;
  }
  // One publication of a version at a time: the next one finds it published and answers so.
  auto versionLock = VersionLocks().Lock(app + "/" + ver);
  if (isSchemaExisted(app, ver)) return existed();
  const std::string versionDir = *VersionDir(app, ver);
  auto form = ctx.MultipartForm();
  if (!form) {
    Log().Warn(kFennLogPrefix, form.error().Text());
    refuse(400, missing);
    return;
  }
  const std::vector<std::string> order = LogPartsInOrder(ctx);
  auto PartOrder = [&order](WebContext&, const ormel::multipart::FileHeader& f) {
    return std::find(order.begin(), order.end(), f.Filename) - order.begin();
  };
  // The zip parts in body order: the first one that unpacks and passes the checks is published
  // (a later one would find the version published); a failing one does not end the others.
  std::vector<const ormel::multipart::FileHeader*> zips;
  for (const auto& [name, files] : (*form)->File)
    for (const auto& f : files)
      if (!f.Filename.empty()) zips.push_back(&f);
  std::stable_sort(zips.begin(), zips.end(),
                   [&](auto* a, auto* b) { return PartOrder(ctx, *a) < PartOrder(ctx, *b); });
  if (zips.empty()) {
    refuse(400, missing);
    return;
  }
  std::optional<VersionSlot> slot;
  {
    std::lock_guard lk(Bounds().mu);
    const std::int64_t n = VersionCount(app) + Bounds().inFlight[app];
    if (n >= maxVersions.load(std::memory_order_relaxed)) {
      if (Bounds().inFlight[app] == 0) Bounds().inFlight.erase(app);
      refuse(507, "application " + app + " has " + std::to_string(n) +
                      " versions, the most the schema root keeps of one application "
                      "(fennservice.maxversionsperapp)");
      return;
    }
    ++Bounds().inFlight[app];
    slot.emplace(app);
  }
  const std::int64_t limit = rootMaxBytes.load(std::memory_order_relaxed);
  const std::string full = "the schema root would hold more than " + std::to_string(limit) +
                           " bytes (fennservice.schemarootmaxbytes)";
  const auto perLibrary = static_cast<std::uint64_t>(libraryMaxBytes.load(std::memory_order_relaxed));
  const std::string work = *WorkDir(app, ver);
  int status = 400;
  std::string text;
  bool published = false;
  for (const auto* zip : zips) {
    ormel::Result<std::string> unpacked = ormel::Fail("no library");
    {
      // One unpacking at a time: the bytes below the root then count every library in flight.
      std::lock_guard lk(Bounds().mu);
      const auto used = static_cast<std::int64_t>(BytesBelow(SchemaRoot()));
      if (used >= limit) {
        refuse(507, full);
        return;
      }
      const auto room = static_cast<std::uint64_t>(limit - used);
      unpacked = UnpackLibrary(*zip, work, std::min(room, perLibrary));
      if (!unpacked) {
        text = unpacked.error().Text();
        status = 400;
        if (text.find("unpacks to more") != std::string::npos &&
            std::min(room, perLibrary) < ormel::compressionex::ZipLimits{}.maxTotalSize) {
          // Past the bound it was unpacked against: the root's room, or the bound of one library.
          if (room <= perLibrary) {
            status = 507;
            text = full;
          } else {
            text = "the library unpacks to more than " + std::to_string(perLibrary) +
                   " bytes (fennservice.maxlibrarybytes)";
          }
        }
      }
    }
    if (unpacked) {
      status = 400;
      if (auto st = CheckTopLevel(*unpacked, versionDir); !st) {
        text = st.error().Text();
      } else if (auto model = CheckModel(*unpacked); !model) {
        // Read as the first request reads it: what it would serve empty is refused here.
        text = model.error().Text();
      } else {
        for (const auto& note : model->notes) Log().Warn(kFennLogPrefix, note);
        // The tables are created before the version is published: a version whose migration
        // failed is not published, so that the next publication of it tries again.
        const CheckOutcome out = CheckAndMigrate(app, *unpacked, versionDir);
        if (out.kind == CheckOutcome::Kind::kPassed) {
          published = true;
          break;
        }
        text = out.text;
        if (out.kind == CheckOutcome::Kind::kMigrationFailed) {
          RemoveWork(work);
          refuse(500, text);
          return;
        }
      }
      RemoveWork(work);
    }
    Log().Warn(kFennLogPrefix, "library", CutPath(zip->Filename), "of", CutPath(app), CutPath(ver),
               "refused:", CutPath(text));
  }
  if (!published) {
    refuse(status, text);
    return;
  }
  std::error_code ec;
  fs::rename(work + "/files", versionDir, ec);
  if (ec) {
    Log().Warn(kFennLogPrefix, "cannot publish", CutPath(app), CutPath(ver), "at", CutPath(versionDir) + ":",
               ec.message());
    RemoveWork(work);
    refuse(500, missing);
    return;
  }
  fs::remove_all(work, ec);
  ctx.String(200, std::string_view{});
}

}  // namespace fennservice
