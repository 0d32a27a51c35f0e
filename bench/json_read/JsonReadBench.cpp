// The JSON readers of the tree side by side on the same texts: nlohmann (the engine's reader of
// request bodies builds values from its SAX events; the other programs build its documents), the
// Boost.JSON parser (found by the build, used by no program) and Boost.PropertyTree's reader
// (modhost's settings files and the application configuration from the gateway).
//
//   json_read_bench READER INPUT COUNT
//
// reads INPUT (a built-in text, below) COUNT times with READER inside ReadMany, for
// `valgrind --tool=callgrind --toggle-collect='*ReadMany*'`: the collected count divided by COUNT
// is one read's instructions (run.sh does that for every pair).
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "graphql/Json.h"

namespace {

// The data service's typical request body: the paged list request of bench/graphql (its document
// and variables).
std::string TypicalRequest() {
  // Reads the whole file into one string from the directory bench/graphql also reads, so both
  // benches send the same document and variables.
  auto read = [](const char* name) {
    std::ifstream in(std::string(GRAPHQL_BENCH_DIR) + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // ordered_json keeps members in insertion order, so the dumped body keeps the member order of
  // variables.json instead of sorting it by name.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["query"] = read("query.graphql");
  body["variables"] = nlohmann::ordered_json::parse(read("variables.json"));
  return body.dump();
}

// A mutation carrying 500 records as variables (about 60 KB).
std::string LargeVariables() {
  std::string s = R"({"query":"mutation Add($rows: [RowInput!]!) { add(rows: $rows) { count } }",)"
                  R"("variables":{"rows":[)";
  for (int i = 0; i < 500; ++i) {
    if (i) s += ',';
    s += R"({"id":)" + std::to_string(100000 + i) + R"(,"name":"user number )" + std::to_string(i) +
         R"(","email":"user)" + std::to_string(i) + R"(@example.com","score":)" + std::to_string(i) +
         R"(.25,"active":)" + (i % 2 ? "true" : "false") + R"(,"tags":["a","b\u00e9"],"note":null})";
  }
  // Closes the rows array, the variables object and the body.
  return s + "]}}";
}

// The application configuration modhost pulls from the gateway: 12 modules.
std::string AppConfig() {
  // Only strings appear; the module type follows i % 3, so modules 0, 3, 6 and 9 are TOMCAT and
  // the other eight C_MODULE.
  std::string s = R"({"Name":"app","Version":"3.1","Modules":[)";
  for (int i = 0; i < 12; ++i) {
    if (i) s += ',';
    s += R"({"Name":"mod)" + std::to_string(i) + R"(","Version":"1.)" + std::to_string(i) +
         R"(","Location":"/opt/app/modules/mod)" + std::to_string(i) + R"(.so","Type":")" +
         (i % 3 ? "C_MODULE" : "TOMCAT") + R"(","VmArgs":"-Xmx512m -Dapp.mod=)" + std::to_string(i) + R"("})";
  }
  return s + "]}";
}

// A SAX handler that only counts, for the parsers' own share.
struct NlohmannCount : nlohmann::json_sax<nlohmann::json> {
  // Each event adds one; ++n is nonzero after the increment, so every handler returns true and
  // parsing runs to the end, while parse_error returns false and stops at the first error.
  std::size_t n = 0;
  bool null() override { return ++n; }
  bool boolean(bool) override { return ++n; }
  bool number_integer(number_integer_t) override { return ++n; }
  bool number_unsigned(number_unsigned_t) override { return ++n; }
  bool number_float(number_float_t, const string_t&) override { return ++n; }
  bool string(string_t&) override { return ++n; }
  bool binary(binary_t&) override { return ++n; }
  bool start_object(std::size_t) override { return ++n; }
  bool key(string_t&) override { return ++n; }
  bool end_object() override { return ++n; }
  bool start_array(std::size_t) override { return ++n; }
  bool end_array() override { return ++n; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

// basic_parser requires the max_* limits from its handler; the largest size_t sets no size limit.
// The *_part callbacks do not count, so a key, string or number split across parts counts once, at
// its final callback, and document begin and end are not counted.
struct BoostCount {
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);
  std::size_t n = 0;
  using ec = boost::json::error_code;
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_object_begin(ec&) { return ++n; }
  bool on_object_end(std::size_t, ec&) { return ++n; }
  bool on_array_begin(ec&) { return ++n; }
  bool on_array_end(std::size_t, ec&) { return ++n; }
  bool on_key_part(std::string_view, std::size_t, ec&) { return true; }
  bool on_key(std::string_view, std::size_t, ec&) { return ++n; }
  bool on_string_part(std::string_view, std::size_t, ec&) { return true; }
  bool on_string(std::string_view, std::size_t, ec&) { return ++n; }
  bool on_number_part(std::string_view, ec&) { return true; }
  bool on_int64(std::int64_t, std::string_view, ec&) { return ++n; }
  bool on_uint64(std::uint64_t, std::string_view, ec&) { return ++n; }
  bool on_double(double, std::string_view, ec&) { return ++n; }
  bool on_bool(bool, ec&) { return ++n; }
  bool on_null(ec&) { return ++n; }
  bool on_comment_part(std::string_view, ec&) { return true; }
  bool on_comment(std::string_view, ec&) { return true; }
};

// The engine's value building of ValueFromJsonText driven by Boost.JSON's parser instead (same
// depth and value bounds, numbers beyond 64 bits signed kept as text): what a switch would cost.
struct BoostValueBuilder {
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);
  using ec = boost::json::error_code;
  using Value = graphql::Value;

  // maxDepth caps how many containers may be open at once; maxValues at SIZE_MAX sets no cap on
  // the value count here.
  int maxDepth = graphql::kMaxJsonDepth;
  std::size_t maxValues = SIZE_MAX;
  std::size_t values = 0;
  // A container still being filled, with the key it will be stored under in its parent once it
  // closes.
  struct Open {
    Value value;
    std::string key;
  };
  std::vector<Open> open;
  std::string key;
  std::string part;  // a key, string or number split across parts
  Value result;

  // Every scalar and every container counts one value; the parse fails once the count passes
  // maxValues.
  bool Counted() { return ++values <= maxValues; }
  // With nothing open, v is the whole document. Otherwise it goes into the innermost container,
  // under the pending key when that container is an object; the key is moved out, since each key
  // arrives just before its value.
  bool Add(Value v) {
    if (open.empty()) {
      result = std::move(v);
      return true;
    }
    Value& parent = open.back().value;
    if (parent.IsList())
      parent.MutableList().push_back(std::move(v));
    else
      parent.MutableObject().emplace_back(std::move(key), std::move(v));
    return true;
  }
  // Refuses a container once maxDepth are already open. The pending key is kept with the container
  // so members inside it can reuse `key`.
  bool OpenOne(Value container) {
    if (static_cast<int>(open.size()) >= maxDepth) return false;
    open.push_back({std::move(container), std::move(key)});
    return true;
  }
  // Brings back the key the container was opened under and adds it to its parent: for
  // {"a":{"b":1}}, opening the inner object keeps "a", "b" and 1 go into it, and closing adds it
  // to the outer object as "a".
  bool Close() {
    Open done = std::move(open.back());
    open.pop_back();
    key = std::move(done.key);
    return Add(std::move(done.value));
  }
  // Joins earlier parts with the final piece. The view then points into `part`, so callers copy it
  // before clearing `part`.
  std::string_view Whole(std::string_view s) {
    if (part.empty()) return s;
    part.append(s);
    return part;
  }
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_object_begin(ec&) { return Counted() && OpenOne(Value::Object()); }
  bool on_object_end(std::size_t, ec&) { return Close(); }
  bool on_array_begin(ec&) { return Counted() && OpenOne(Value::List()); }
  bool on_array_end(std::size_t, ec&) { return Close(); }
  bool on_key_part(std::string_view s, std::size_t, ec&) { return part.append(s), true; }
  bool on_key(std::string_view s, std::size_t, ec&) {
    key = std::string(Whole(s));
    part.clear();
    return true;
  }
  bool on_string_part(std::string_view s, std::size_t, ec&) { return part.append(s), true; }
  bool on_string(std::string_view s, std::size_t, ec&) {
    bool ok = Counted() && Add(Value(std::string(Whole(s))));
    part.clear();
    return ok;
  }
  bool on_number_part(std::string_view s, ec&) { return part.append(s), true; }
  // The literal text is not needed here; an integer that fits 64 bits signed is stored as the
  // integer.
  bool on_int64(std::int64_t i, std::string_view, ec&) {
    part.clear();
    return Counted() && Add(Value(i));
  }
  // Unsigned and fractional numbers are handed to NumberValue as their literal text, not as the
  // converted number.
  bool on_uint64(std::uint64_t, std::string_view s, ec&) {
    bool ok = Counted() && Add(graphql::NumberValue(Whole(s)));
    part.clear();
    return ok;
  }
  bool on_double(double, std::string_view s, ec&) {
    bool ok = Counted() && Add(graphql::NumberValue(Whole(s)));
    part.clear();
    return ok;
  }
  bool on_bool(bool b, ec&) { return Counted() && Add(Value(b)); }
  bool on_null(ec&) { return Counted() && Add(Value()); }
  bool on_comment_part(std::string_view, ec&) { return true; }
  bool on_comment(std::string_view, ec&) { return true; }
};

graphql::Value BoostValue(const std::string& text) {
  boost::json::parse_options options;
  options.max_depth = graphql::kMaxJsonDepth + 1;
  boost::json::basic_parser<BoostValueBuilder> parser{options};
  boost::json::error_code ec;
  parser.write_some(false, text.data(), text.size(), ec);
  // On any parse or handler failure the result is a null Value, not a partial tree.
  return ec ? graphql::Value() : std::move(parser.handler().result);
}

using Reader = std::function<std::size_t(const std::string&)>;

// Each reader returns a number so that its work is used and adds up in ReadMany. The value readers
// give 1 for a top-level object. The dom and ptree readers give the top-level member count: 2 for
// typical and large, 3 for appconfig.
const std::map<std::string, Reader>& Readers() {
  static const std::map<std::string, Reader> readers = {
      // What the engine does with a request body today.
      {"engine-value",
       [](const std::string& t) { return graphql::ValueFromJsonText(t)->IsObject() ? 1 : 0; }},
      {"nlohmann-sax",
       [](const std::string& t) {
         // Returns the events counted up to the end, or up to the first error.
         NlohmannCount h;
         nlohmann::json::sax_parse(t, &h);
         return h.n;
       }},
      {"boost-sax",
       [](const std::string& t) {
         // Default parse_options, as a plain boost::json::parse would use.
         boost::json::basic_parser<BoostCount> p{boost::json::parse_options{}};
         boost::json::error_code ec;
         p.write_some(false, t.data(), t.size(), ec);
         return p.handler().n;
       }},
      {"boost-value", [](const std::string& t) { return BoostValue(t).IsObject() ? 1 : 0; }},
      {"nlohmann-dom", [](const std::string& t) { return nlohmann::json::parse(t).size(); }},
      {"boost-dom", [](const std::string& t) { return boost::json::parse(t).as_object().size(); }},
      {"ptree",
       [](const std::string& t) {
         std::istringstream in(t);
         boost::property_tree::ptree tree;
         boost::property_tree::read_json(in, tree);
         return tree.size();
       }},
  };
  return readers;
}

// Kept out of line so callgrind's '*ReadMany*' toggle collects exactly the COUNT reads. The sum
// keeps each result alive.
__attribute__((noinline)) std::size_t ReadMany(const Reader& read, const std::string& text, long count) {
  std::size_t sum = 0;
  for (long i = 0; i < count; ++i) sum += read(text);
  return sum;
}

}  // namespace

// Inputs are built before the check and the reads, so building them is outside ReadMany's count.
int main(int argc, char** argv) {
  const std::map<std::string, std::string> inputs = {
      {"typical", TypicalRequest()}, {"large", LargeVariables()}, {"appconfig", AppConfig()}};
  // An unknown reader or input, or a wrong argument count, prints the reader names and exits with
  // 2.
  if (argc != 4 || !Readers().count(argv[1]) || !inputs.count(argv[2])) {
    std::fprintf(stderr, "usage: json_read_bench READER INPUT COUNT\n  readers:");
    for (const auto& [name, r] : Readers()) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n  inputs: typical large appconfig\n");
    return 2;
  }
  // Both values are compared through the engine's writer. A difference exits before any timed
  // read, so the boost-value figures only come from inputs it builds the same way.
  const std::string& text = inputs.at(argv[2]);
  // The estimate must build what the engine builds.
  if (graphql::ValueToJsonText(BoostValue(text)) !=
      graphql::ValueToJsonText(*graphql::ValueFromJsonText(text))) {
    std::fprintf(stderr, "boost-value: not the engine's value for %s\n", argv[2]);
    return 1;
  }
  // A COUNT that atol cannot read gives 0 reads and check=0.
  const std::size_t sum = ReadMany(Readers().at(argv[1]), text, std::atol(argv[3]));
  // check is the summed reader results: nlohmann-dom on appconfig with COUNT 1000 prints
  // check=3000.
  std::printf("%s %s bytes=%zu check=%zu\n", argv[1], argv[2], text.size(), sum);
  return 0;
}
