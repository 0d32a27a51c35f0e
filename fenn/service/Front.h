// The HTTP front of fennservice: the controller's routes, publication of domain-model
// libraries and the GraphQL endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fenn/service/LibraryCheck.h"
#include "graphql/Execution.h"
#include "graphql/Value.h"
#include "ormel/boot/Boot.h"
#include "ormel/webapp/WebContext.h"
#include "ormel/webstarter/WebStarter.h"

namespace fennservice {

// Settings (application properties; an environment variable of the same name wins).
struct FennSettings {
  std::string schemaRoot;  // "fennservice.schemaroot", the fixed root of published versions
  // "fennservice.maxjsonvalues": the most values (scalars, lists, objects) a GraphQL request body
  // may hold; a body past it is answered with an error before anything runs.
  std::int64_t maxJsonValues = 0;
  // "fennservice.maxresultbytes": the most bytes (estimated from the rows read and the cached
  // results handed out) one request's result may hold; past it the request is answered with
  // one error and no data.
  std::int64_t maxResultBytes = 0;
  // "fennservice.maxresultbytesall": the same bound for the results of all requests together;
  // a request that would pass it is answered with one error.
  std::int64_t maxResultBytesAll = 0;
  // "fennservice.cachemaxbytes": the most bytes the result cache holds (all applications
  // together); past it the oldest entries make room.
  std::int64_t cacheMaxBytes = 0;
  // "fennservice.schemarootmaxbytes": the most bytes the schema root holds (all published
  // versions and the publications in progress); "fennservice.maxversionsperapp": the most versions
  // of one application. A publication past either is refused.
  std::int64_t schemaRootMaxBytes = 0;
  std::int64_t maxVersionsPerApp = 0;
  // "fennservice.maxlibrarybytes": the most bytes one library may unpack to (checked while it
  // unpacks); "fennservice.librarycheckms": how long the check of a library with the creation of
  // its tables may take in its child process (LibraryCheck.h).
  std::int64_t maxLibraryBytes = 0;
  std::int64_t libraryCheckMs = 0;
  // "fennservice.maxquerycost": the most a GraphQL request may cost (graphqlresolve::RequestCost:
  // each field to resolve counts the rows a page can bring to it); a request past it is answered
  // with one error before any statement. "fennservice.requesttimeoutms": a request still reading
  // after this long is ended with one error (a mutation rolls back); 0: no deadline.
  std::int64_t maxQueryCost = 0;
  std::int64_t requestTimeoutMs = 0;
  // "fennservice.maxnotifywaits": the most mutations that wait for their notification's delivery
  // at once; "fennservice.notifywaitms": how long one waits at most. A mutation past either answers
  // with its data at once; its notification still travels, and a failed one is logged with its
  // transaction id.
  std::int64_t maxNotifyWaits = 0;
  std::int64_t notifyWaitMs = 0;
  void Wire(ormel::boot::Binder& b);
};

class Controller final : public ormel::webstarter::WebBeanInitialization {
 public:
  void Wire(ormel::boot::Binder& b) { settings_.Wire(b); }
  // GET "/dapo/dataprovider/healthcheck", POST "/dapo/*path".
  void InitWebBean(ormel::webapp::WebContainer& c) override;

 private:
  FennSettings settings_;
};

void DataProvide(ormel::webapp::WebContext& ctx);
// Writes the reply of an executed GraphQL request (JSON null when there is no result).
void WriteReply(ormel::webapp::WebContext& ctx, std::optional<graphql::ExecutionResult>&& result,
                bool rmKeys);
// Once no request holds results and one held many since the last time, gives the freed memory
// back to the system.
void ReleaseAfterLargeResults();
void PubSchema(ormel::webapp::WebContext& ctx);

// System variables of a request.
struct SysVars {
  bool enabletrans = true;
  bool enablermkeyname = false;
  std::string appver = "v";
  bool enabletsstring = false;
};
ormel::Result<SysVars> extractSysVars(const graphql::Value& variables);

// The transaction of one request, registered in the application's transaction table: rolled back
// when the request leaves before its end (anything thrown between begin and the end), so that its
// connection goes back to the pool.
class RequestTransaction {
 public:
  explicit RequestTransaction(std::string app) : app_(std::move(app)) {}
  ~RequestTransaction();
  RequestTransaction(const RequestTransaction&) = delete;
  RequestTransaction& operator=(const RequestTransaction&) = delete;
  // Begins the transaction `id` (AppDBManager::BeginTransaction).
  ormel::Status Begin(const std::string& id);
  // Committed or rolled back by the request itself: nothing left to end.
  void Ended() { id_.clear(); }

 private:
  std::string app_, id_;
};

// The most values a GraphQL request body may hold (FennSettings::maxJsonValues); at least 1.
inline constexpr std::int64_t kDefaultMaxJsonValues = 1000000;
void SetMaxJsonValues(std::int64_t n);
// The most bytes one request's result may hold (FennSettings::maxResultBytes); at least 1.
inline constexpr std::int64_t kDefaultMaxResultBytes = std::int64_t{256} << 20;
void SetMaxResultBytes(std::int64_t n);
inline constexpr std::int64_t kDefaultMaxResultBytesAll = std::int64_t{1} << 30;
void SetMaxResultBytesAll(std::int64_t n);
// A request's cost and time bounds (FennSettings::maxQueryCost, requestTimeoutMs).
inline constexpr std::int64_t kDefaultMaxQueryCost = 100000;
inline constexpr std::int64_t kDefaultRequestTimeoutMs = 60000;
void SetRequestBounds(std::int64_t maxCost, std::int64_t timeoutMs);
// The waits for notifications' deliveries (FennSettings::maxNotifyWaits, notifyWaitMs).
inline constexpr std::int64_t kDefaultMaxNotifyWaits = 8;
inline constexpr std::int64_t kDefaultNotifyWaitMs = 2000;
void SetNotifyWaits(std::int64_t most, std::int64_t ms);

// The GraphQL request of `path` with `body`: the result (none when the version has no schema)
// and the enablermkeyname flag.
std::pair<std::optional<graphql::ExecutionResult>, bool> executeQueryWithBody(const std::string& path,
                                                                              const std::string& body);

// Stamps the create/update/delete results of the operation's top-level fields (by field name,
// not alias; a selected "timestamp" is never overwritten).
void appendTimeStamp(graphql::ExecutionResult& r, const std::string& query, bool asText);
// The JSON text with every `"name":` (a name of letters, digits and "_") taken out.
std::string removeJsonKeyName(std::string_view text);

// Bounds of the schema root (FennSettings::schemaRootMaxBytes, maxVersionsPerApp); at least 1.
inline constexpr std::int64_t kDefaultSchemaRootMaxBytes = std::int64_t{8} << 30;
inline constexpr std::int64_t kDefaultMaxVersionsPerApp = 256;
void SetSchemaRootBounds(std::int64_t maxBytes, std::int64_t versionsPerApp);
// Bounds of one publication (FennSettings::maxLibraryBytes, libraryCheckMs); at least 1.
inline constexpr std::int64_t kDefaultMaxLibraryBytes = std::int64_t{2} << 30;
void SetLibraryBounds(std::int64_t maxBytes, std::int64_t checkMs);

// Publication helpers.
bool isSchemaExisted(const std::string& app, const std::string& ver);

}  // namespace fennservice
