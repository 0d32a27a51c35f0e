// Route table, Route prefixes and the filter chain, with a small fake context.
#include <gtest/gtest.h>

#include "ormel/webapp/WebContainer.h"

using namespace ormel::webapp;

namespace {
// Only what the chain touches is real; the other operations are not used here.
struct FakeContext : WebContext {
  // Set by Abort and read back by IsAborted; it starts false, so a fresh context lets the chain
  // run.
  bool aborted = false;
  // The last status passed to Status or NoContent; 0 means no status was set.
  int status = 0;
  // The texts passed to Error, in call order; the unresolved-filter case expects exactly one entry
  // here.
  std::vector<std::string> errors;
// Each operation the chain does not touch throws std::logic_error. A test that strays into one
// then fails loudly instead of quietly getting a default value.
#define NOPE(sig) \
  sig override { throw std::logic_error("unused"); }
  NOPE(void Attachment(const std::string&, const std::string&))
  NOPE(void Inline(const std::string&, const std::string&))
  NOPE(void File(const std::string&))
  NOPE(std::string ClientIP())
  NOPE(std::string ContentType())
  NOPE(ormel::Result<Cookie> GetCookie(const std::string&))
  NOPE(std::vector<Cookie> Cookies())
  NOPE(std::string GetHeader(const std::string&))
  NOPE(bool IsTLS())
  NOPE(bool IsWebSocket())
  NOPE(std::string Scheme())
  NOPE(const HttpRequest& Request())
  NOPE(ResponseWriter& GetResponseWriter())
  NOPE(Handler GetHandler())
  NOPE(std::string Path())
  NOPE(std::string URLPath())
  using DL = std::pair<std::chrono::steady_clock::time_point, bool>;
  // The alias is needed because a bare std::pair<..., bool> holds a comma, which would split the
  // macro's single argument in two.
  NOPE(DL Deadline())
  NOPE(bool Done())
  NOPE(std::string Err())
  NOPE(std::any Value(const std::string&))
  NOPE(ormel::logproxy::CancelContext CancelContext())
  NOPE(std::any Get(const std::string&))
  NOPE(void Set(const std::string&, std::any))
  NOPE(std::string PathParam(const std::string&))
  NOPE(std::vector<std::string> PathParamNames())
  NOPE(std::vector<std::string> PathParamValues())
  NOPE(std::string QueryParam(const std::string&))
  NOPE(Values QueryParams())
  NOPE(std::string QueryString())
  NOPE(ormel::Result<std::string> GetRawData())
  NOPE(std::string TakeBody())
  NOPE(ormel::Result<Values> FormParams())
  NOPE(std::string FormValue(const std::string&))
  NOPE(ormel::Result<const ormel::multipart::Form*> MultipartForm())
  NOPE(ormel::Result<ormel::multipart::FileHeader> FormFile(const std::string&))
  NOPE(ormel::Status SaveUploadedFile(const ormel::multipart::FileHeader&, const std::string&))
  NOPE(void Header(const std::string&, const std::string&))
  NOPE(void SetCookie(const Cookie&))
  NOPE(void String(int, std::string_view))
  NOPE(void JSON(int, const nlohmann::json&))
  NOPE(void JSONBlob(int, std::string_view))
  NOPE(void JSONP(int, const std::string&, const nlohmann::json&))
  NOPE(void JSONPBlob(int, const std::string&, std::string_view))
  NOPE(void JSONPretty(int, const nlohmann::json&, const std::string&))
  NOPE(void XML(int, const boost::property_tree::ptree&))
  NOPE(void XMLBlob(int, std::string_view))
  NOPE(void XMLPretty(int, const boost::property_tree::ptree&, const std::string&))
  NOPE(void HTML(int, std::string_view))
  NOPE(void HTMLBlob(int, std::string_view))
  NOPE(void Blob(int, const std::string&, std::string_view))
  NOPE(void Stream(int, const std::string&, std::istream&))
  NOPE(void SSEvent(const std::string&, std::string_view))
  NOPE(void Redirect(int, const std::string&))
  NOPE(std::shared_ptr<ormel::logproxy::StdLogger> Logger(const std::vector<std::string>&))
  NOPE(ormel::logproxy::DefaultLoggerContext& LoggerContext())
  NOPE(std::shared_ptr<PendingAnswer> Suspend())
  NOPE(std::any NativeContext())
  NOPE(ormel::Result<nlohmann::json> BindValue())
  NOPE(void BindFailed(const ormel::Error&))
#undef NOPE
  void Status(int s) override { status = s; }
  // Records its status the same way Status does, so either call shows up in `status`.
  void NoContent(int s) override { status = s; }
  void Error(const ormel::Error& e) override { errors.push_back(e.Text()); }
  void Abort() override { aborted = true; }
  bool IsAborted() override { return aborted; }
};

// Logs "name:before", calls Next only when `callNext` is set, then logs "name:after". A filter
// that stops the chain still logs its "after" line. `log` is captured by reference and must
// outlive the filter.
FilterPtr Recorder(std::vector<std::string>& log, std::string name, bool callNext = true) {
  return MakeFilter([&log, name, callNext](WebContext& c, FilterChain& ch) {
    log.push_back(name + ":before");
    if (callNext) ch.Next(c);
    log.push_back(name + ":after");
  });
}
}  // namespace

// Keys are "METHOD:path". Registering GET /x twice keeps one entry, and the later handler and its
// filter list replace the earlier ones.
TEST(RouteTable, RegistrationKeysAndLastWins) {
  BaseWebContainer c;
  int which = 0;
  c.GET("/x", [&](WebContext&) { which = 1; });
  c.GET("/x", [&](WebContext&) { which = 2; }, {MakeFilter([](WebContext&, FilterChain&) {})});
  auto t = c.GetMapper();
  ASSERT_EQ(t.size(), 1u);
  FakeContext ctx;
  t["GET:/x"].Handler(ctx);
  EXPECT_EQ(which, 2);
  EXPECT_EQ(t["GET:/x"].Filters.size(), 1u);
  EXPECT_EQ(t["GET:/x"].Method, "GET");
  EXPECT_EQ(t["GET:/x"].Path, "/x");

  BaseWebContainer n;
  // One call registers GET, POST, PUT and DELETE for the path. Iteration yields the keys in sorted
  // order.
  n.AddNormalMethod("/x", [](WebContext&) {});
  std::vector<std::string> keys;
  for (auto& [k, v] : n.GetMapper()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"DELETE:/x", "GET:/x", "POST:/x", "PUT:/x"}));
  EXPECT_TRUE(n.HasMapper("GET:/x"));
  EXPECT_FALSE(n.HasMapper("PATCH:/x"));

  BaseWebContainer all;
  auto h = [](WebContext&) {};
  all.PATCH("/p", h);
  all.HEAD("/p", h);
  all.OPTIONS("/p", h);
  all.PUT("/p", h);
  all.DELETE("/p", h);
  all.POST("/p", h);
  EXPECT_EQ(all.GetMapper().size(), 6u);
  // Init empties the table of everything registered before it.
  all.Init();
  EXPECT_TRUE(all.GetMapper().empty());
}

TEST(RouteTable, RoutePrefixIsPlainConcatenationWithItsFilters) {
  BaseWebContainer c;
  auto f = MakeFilter([](WebContext&, FilterChain&) {});
  // The prefix is joined without a separator: "/a" with "b" gives "/ab", and "/a" with "/b" gives
  // "/a/b". The route's filters go with each entry registered through it.
  c.MakeRoute("/a", {f}).GET("b", [](WebContext&) {}).POST("/b", [](WebContext&) {});
  bool called = false;
  // Group runs the callback at once with a route for the prefix. That route carries no filters, so
  // PUT:/g/x has none.
  c.Group("/g", [&](Route& r) {
    called = true;
    r.PUT("/x", [](WebContext&) {});
  });
  auto t = c.GetMapper();
  EXPECT_TRUE(called);
  ASSERT_TRUE(t.count("GET:/ab"));
  ASSERT_TRUE(t.count("POST:/a/b"));
  ASSERT_TRUE(t.count("PUT:/g/x"));
  EXPECT_EQ(t["GET:/ab"].Filters.size(), 1u);
  EXPECT_EQ(t["PUT:/g/x"].Filters.size(), 0u);
}

TEST(RouteTable, BaseContainerFiltersPrintAndReturnNothing) {
  BaseWebContainer c;
  testing::internal::CaptureStdout();
  // The base container has no named filters: it prints "invalid method" and returns an empty list.
  EXPECT_TRUE(c.GetFilters({"a", "b"}).empty());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid method\n");
  // SetPort replaces the whole list, so after {3} a single port remains.
  c.SetPort({1, 2});
  c.SetPort({3});
  EXPECT_EQ(c.GetPort(), std::vector<int>{3});
  c.SetIP("1.2.3.4");
  c.SetEnableSSL(true);
  c.SetCertFile("c");
  c.SetKeyFile("k");
  EXPECT_EQ(c.GetIP(), "1.2.3.4");
  EXPECT_TRUE(c.EnableSSL());
  EXPECT_EQ(c.GetCertFile(), "c");
  EXPECT_EQ(c.GetKeyFile(), "k");
}

// Each case gives, per filter, whether it calls Next. In "second stops", f1 calls Next and f2 does
// not, so the handler never runs and the log unwinds as f2:after, then f1:after.
TEST(FilterChain, OrderStopAndNoFilters) {
  struct Case {
    const char* name;
    std::vector<bool> callNext;
    std::vector<std::string> want;
  } cases[] = {
      {"both continue", {true, true}, {"f1:before", "f2:before", "handler", "f2:after", "f1:after"}},
      {"first stops", {false, true}, {"f1:before", "f1:after"}},
      {"second stops", {true, false}, {"f1:before", "f2:before", "f2:after", "f1:after"}},
      {"no filters", {}, {"handler"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    Filters fs;
    for (std::size_t i = 0; i < c.callNext.size(); ++i)
      fs.push_back(Recorder(log, "f" + std::to_string(i + 1), c.callNext[i]));
    FakeContext ctx;
    // Filters run in list order with the handler innermost; with no filters the handler runs
    // alone.
    InvokeHandler(
        ctx, [&](WebContext&) { log.push_back("handler"); }, fs);
    EXPECT_EQ(log, c.want);
  }
}

TEST(FilterChain, AbortStopsAndUnresolvedFilterFailsClosed) {
  std::vector<std::string> log;
  FakeContext ctx;
  // The first filter aborts before calling Next, so neither f2 nor the handler starts and the log
  // stays empty.
  Filters fs{MakeFilter([](WebContext& c, FilterChain& ch) {
               c.Abort();
               ch.Next(c);
             }),
             Recorder(log, "f2")};
  InvokeHandler(
      ctx, [&](WebContext&) { log.push_back("handler"); }, fs);
  EXPECT_TRUE(log.empty());

  FakeContext ctx2;
  // A null filter entry blocks the handler: the context gets status 500 and exactly one recorded
  // error.
  Filters missing{nullptr};
  bool ran = false;
  InvokeHandler(
      ctx2, [&](WebContext&) { ran = true; }, missing);
  EXPECT_FALSE(ran);
  EXPECT_EQ(ctx2.status, 500);
  ASSERT_EQ(ctx2.errors.size(), 1u);
}

// The semicolon is dropped and the remaining value is quoted because it holds a space. The leading
// dot of the domain is removed. A name that is empty or holds a space yields an empty string.
TEST(Cookie, SerializeRefusesBadNamesAndSanitizesValues) {
  Cookie c = NamedCookie("sid", "a b;c", "/p");
  c.Domain = ".ex.com";
  c.MaxAge = 10;
  c.HttpOnly = true;
  c.SameSite = "Lax";
  EXPECT_EQ(c.Serialize(), "sid=\"a bc\"; Path=/p; Domain=ex.com; Max-Age=10; HttpOnly; SameSite=Lax");
  EXPECT_EQ((NamedCookie("bad name", "v")).Serialize(), "");
  EXPECT_EQ((NamedCookie("", "v")).Serialize(), "");
}
