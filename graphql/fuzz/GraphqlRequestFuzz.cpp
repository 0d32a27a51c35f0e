// A GraphQL request from outside: the document (parsed, validated against a small schema,
// executed) and its variables as JSON text. Input: the document, then optionally a NUL byte
// and the variables. Checks: every error has a message and 1-based locations, the response
// is valid JSON, the document kept in the schema's cache answers as a fresh one, and lists of
// objects written as execution completes them answer as the values.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/Check.h"
#include "graphql/Graphql.h"
#include "graphql/Json.h"

namespace {

using namespace graphql;

// Input object, object, list and non-null types, arguments, a recursive field, a mutation.
Schema& TheSchema() {
  static Schema* schema = [] {
    auto* s = new Schema();
    auto* filter = s->AddInputObjectType("Filter");
    filter->AddField("name", s->String()).AddField("ids", s->List(s->Int())).AddField("next", filter);
    auto* item = s->AddObjectType("Item");
    item->AddField("id", s->NonNull(s->Int()))
        .AddField("name", s->String())
        .AddField("tags", s->List(s->String()));
    item->AddField("sub", item, "", {}, [](const ResolveParams& p) -> ResolveResult { return p.source; });
    auto make = [](const ResolveParams&) -> ResolveResult {
      return Value(
          ObjectMembers{{"id", Value(1)}, {"name", Value("n")}, {"tags", Value(ListItems{Value("t")})}});
    };
    auto* query = s->AddObjectType("Query");
    query->AddField("item", item, "", {InputValue{"id", s->Int(), "", {}}}, make);
    query->AddField(
        "list", s->List(item), "",
        {InputValue{"filter", filter, "", {}}, InputValue{"names", s->List(s->NonNull(s->String())), "", {}}},
        [make](const ResolveParams& p) -> ResolveResult {
          auto one = make(p);
          return Value(ListItems{*one, Value(), *one});
        });
    auto* mutation = s->AddObjectType("Mutation");
    mutation->AddField("set", item, "",
                       {InputValue{"value", s->Float(), "", {}}, InputValue{"text", s->String(), "", {}},
                        InputValue{"flag", s->Boolean(), "", {}}},
                       make);
    s->SetQueryType(query);
    s->SetMutationType(mutation);
    FUZZ_CHECK(s->Finalize().has_value());
    return s;
  }();
  return *schema;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  Request r;
  r.query = std::string(input.substr(0, nul));
  if (nul != std::string_view::npos) {
    // Variables arrive as text, read the way the service reads them: bounded in depth, numbers exact.
    auto vars = ValueFromJsonText(input.substr(nul + 1));
    if (!vars) {
      FUZZ_CHECK(!vars.error().empty());
      return 0;
    }
    r.variables = std::move(*vars);
    (void)ValueToJsonText(r.variables);
  }
  Request fresh = r;
  Request written = r;
  written.listOutput = ListOutput::SortedJsonText;
  const ExecutionResult result = ExecuteRequest(TheSchema(), std::move(r));
  for (const auto& e : result.errors) {
    FUZZ_CHECK(!e.message.empty());
    for (const auto& l : e.locations) FUZZ_CHECK(l.line >= 1 && l.column >= 1);
  }
  const std::string text = ResultToJsonText(result);
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  FUZZ_CHECK(!parsed.is_discarded());
  FUZZ_CHECK(ResultToJsonText(ExecuteRequest(TheSchema(), std::move(fresh), {}, DocumentCaching::None)) ==
             text);
  // Lists of objects written as they are completed give the same reply as the values.
  FUZZ_CHECK(ResultToJsonText(ExecuteRequest(TheSchema(), std::move(written)), {.sortDataKeys = true}) ==
             ResultToJsonText(result, {.sortDataKeys = true}));
  return 0;
}
