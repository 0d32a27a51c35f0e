// schema.yaml fixtures: derived names, types, tags, relations, inheritance, the look-ups, and
// files that are refused without touching the registry.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fenn/domainmodel/schema/DataSchema.h"

namespace dataschema {
namespace {

// Reads the whole named file under FIXTURE_DIR into one string, so each test parses exactly the
// text its fixture holds on disk.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(FIXTURE_DIR) + "/" + name);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class DataSchemaTest : public ::testing::Test {
 protected:
  // Each test parses company.yaml and registers it as application "co". The registry is shared by
  // the whole process, so registering again here keeps the look-ups independent of what other
  // tests loaded.
  void SetUp() override {
    auto s = ParseDataSchema(Fixture("company.yaml"));
    ASSERT_TRUE(s) << s.error().Text();
    // schema_ keeps its own copy for F, since RegisterAppDModel takes the model by value.
    schema_ = std::move(*s);
    RegisterAppDModel("co", schema_);
  }
  // map::at throws std::out_of_range when the model or field is absent, so a missing field fails
  // the test instead of reading a default.
  const FieldAttrib& F(const std::string& model, const std::string& field) {
    return schema_.ModelList.at(model).Fields.at(field);
  }
  DataSchema schema_;
};

// Pins the names derived from the model name "dept": the record name gets a "G" prefix and a
// capital first letter, the paged names append "withpage", and the graph type names append "Type".
TEST_F(DataSchemaTest, DerivedNamesTypesAndAttributes) {
  EXPECT_EQ(schema_.DataSource.Provider, "kavrin");
  const auto& dept = schema_.ModelList.at("dept");
  EXPECT_EQ(dept.ModelRecordName, "GDept");
  EXPECT_EQ(dept.ModelRecordNameWithPage, "Deptwithpage");
  EXPECT_EQ(dept.ModelGraphType, "deptType");
  EXPECT_EQ(dept.ModelGraphTypeWithPage, "deptwithpageType");
  EXPECT_EQ(dept.Desc, "departments");
  const auto& name = F("dept", "name");
  EXPECT_EQ(name.TypeData.Size, 64);
  EXPECT_EQ(name.TypeData.RecordFieldType, "string");
  EXPECT_EQ(name.TypeData.GraphIDLType, "String");
  // One definition can set several attribute flags at once; all four come from the same field
  // text.
  EXPECT_TRUE(name.IsNotNull && name.IsPub && name.IsUnique && name.IsIndex);
  EXPECT_EQ(name.IndexName, "idx_dept_name");
  EXPECT_EQ(name.FieldRecordTag, "json:\"name\"");
  EXPECT_EQ(F("dept", "budget").TypeData.Precision, (std::vector<std::int32_t>{10, 2}));
  EXPECT_EQ(F("dept", "budget").DefaultV, "0");
  EXPECT_EQ(F("dept", "code").DefaultV, "ab");  // blanks between tokens are skipped
  // The domain type BigInt maps to the IDL type Int64, not Int.
  EXPECT_EQ(F("dept", "id").TypeData.GraphIDLType, "Int64");
  // Generated fields of a model that inherits nothing.
  EXPECT_TRUE(F("dept", "uid").IsPrimaryKey && F("dept", "uid").IsAutoIncrement && F("dept", "uid").IsPub);
  // createat is generated as a public field but, unlike uid, is not part of the key.
  EXPECT_TRUE(F("dept", "createat").IsPub && !F("dept", "createat").IsPrimaryKey);
  // The generated time fields take BigInt as their schema type.
  EXPECT_EQ(F("dept", "updateat").TypeData.SchemaType, "BigInt");
}

// Each row gives a token and the TypeDef that parseTypeDef must produce for it; a model-like token
// only gets the names derived from it.
TEST(TypeTokenTest, ParametersAndReferences) {
  struct Case {
    std::string token;
    std::string schemaType, record, idl, ref;
    std::int64_t size;
    std::vector<std::int32_t> precision;
  } cases[] = {
      {"VarChar(64)", "VarChar", "string", "String", "", 64, {}},
      {"VarChar", "VarChar", "string", "String", "", 0, {}},
      {"Decimal(10,2)", "Decimal", "float64", "Float", "", 0, {10, 2}},
      {"Decimal(10,x)", "Decimal", "float64", "Float", "", 0, {10}},
      {"Text(100)", "Text", "", "", "", 0, {}},
      {"Int!", "Int", "int", "Int", "", 0, {}},
      {"Blob", "Blob", "bytes", "String", "", 0, {}},
      {"DateTime", "DateTime", "datetime", "DateTime", "", 0, {}},
      {"dept(id)", "dept", "GDept", "deptType", "id", 0, {}},
      {"Dept", "Dept", "GDept", "deptType", "", 0, {}},
  };
  // Each expectation streams the token, so a failing row names itself. "Decimal(10,x)" keeps 10
  // and drops the part that is not a number. "Text(100)" has a parameter Text does not take, so
  // its record and IDL types stay empty and Size stays 0. "dept(id)" puts id in RefFieldName, and
  // "Dept" derives the same GDept and deptType as "dept".
  for (const auto& c : cases) {
    const TypeDef t = parseTypeDef(c.token);
    EXPECT_EQ(t.SchemaType, c.schemaType) << c.token;
    EXPECT_EQ(t.RecordFieldType, c.record) << c.token;
    EXPECT_EQ(t.GraphIDLType, c.idl) << c.token;
    EXPECT_EQ(t.RefFieldName, c.ref) << c.token;
    EXPECT_EQ(t.Size, c.size) << c.token;
    EXPECT_EQ(t.Precision, c.precision) << c.token;
  }
  // Pins the table's size, so a type added to or removed from the table shows up here.
  EXPECT_EQ(datatypeMap().size(), 20u);
}

// emp.dept's belongs-to tag names emp's own field deptId as fkey and dept's id as assfkey. On the
// reverse one-to-many field dept.emps the pair swaps (fkey:id;assfkey:deptId), and reffield stays
// empty.
TEST_F(DataSchemaTest, BelongsToAndOneToManyWithAndWithoutReferenceField) {
  const auto& dept = F("emp", "dept");
  EXPECT_EQ(dept.FieldRecordTag, "json:\"dept\" belongsto:\"fkey:deptId;assfkey:id;data:dept\"");
  EXPECT_EQ(dept.Relation->RelType, "onetoone");
  const auto& emps = F("dept", "emps");
  EXPECT_EQ(emps.FieldRecordTag, "json:\"emps\" onetomany:\"fkey:id;assfkey:deptId;data:emp;reffield:\"");
  EXPECT_EQ(emps.Relation->RelType, "onetomany");
  // Without a reference field, a one-to-many field takes the other model's paged record and graph
  // types.
  EXPECT_EQ(emps.TypeData.RecordFieldType, "Empwithpage");
  EXPECT_EQ(emps.TypeData.GraphIDLType, "empwithpageType");
  std::vector<std::string> args;
  for (const auto& a : emps.FieldArgs) args.push_back(a.FieldName);
  // The arguments come out in name order because Fields is a std::map.
  EXPECT_EQ(args, (std::vector<std::string>{"createat", "name", "uid", "updateat"}));
  // With reffield:name the field becomes a list of the referenced field's type: []string for the
  // record and [String!] for the IDL.
  const auto& names = F("dept", "empNames");
  EXPECT_EQ(names.FieldRecordTag,
            "json:\"empNames\" onetomany:\"fkey:id;assfkey:deptId;data:emp;reffield:name\"");
  EXPECT_EQ(names.TypeData.RecordFieldType, "[]string");
  EXPECT_EQ(names.TypeData.GraphIDLType, "[String!]");
}

// manager extends person through its field base. The linking field and the generated fields are
// absent from manager, and person's fields that are not public are not copied. A field that
// manager defines itself stays its own.
TEST_F(DataSchemaTest, InheritanceCopiesPublicFieldsWithTheirTag) {
  const auto& m = schema_.ModelList.at("manager");
  EXPECT_EQ(m.Fields.count("base"), 0u);
  EXPECT_EQ(m.Fields.count("uid"), 0u);         // it inherits: no generated fields of its own
  EXPECT_EQ(m.Fields.count("secret"), 0u);      // not public
  EXPECT_FALSE(m.Fields.at("pid").IsExtended);  // its own field is kept
  const auto& nick = m.Fields.at("nick");
  EXPECT_TRUE(nick.IsExtended);
  // An inherited field's tag names manager's pid and person's pid as the key pair, with
  // data:person.
  EXPECT_EQ(nick.FieldRecordTag, "json:\"nick\" extend_from:\"fkey:pid;assfkey:pid;data:person\"");
  // A model-typed inherited field keeps the inheritance tag (no belongs-to over the keys).
  const auto& home = m.Fields.at("home");
  // In person, home carries a belongs-to over addrId. Copied into manager, that tag is replaced by
  // the inheritance tag and the field is marked IsExtendedRel.
  EXPECT_EQ(home.FieldRecordTag, "json:\"home\" extend_from:\"fkey:pid;assfkey:pid;data:person\"");
  EXPECT_TRUE(home.IsExtendedRel);
  EXPECT_EQ(F("person", "home").FieldRecordTag,
            "json:\"home\" belongsto:\"fkey:addrId;assfkey:id;data:addr\"");
}

// All look-ups go against the "co" entry. An unknown model and an application never registered
// both return the unknown-table text.
TEST_F(DataSchemaTest, LookUps) {
  EXPECT_EQ(FindTblNameByDataName("dept", "co"), "dept");
  EXPECT_EQ(FindTblNameByDataName("nosuch", "co"), "UNKOWN_TABLE_NAME");
  EXPECT_EQ(FindTblNameByDataName("dept", "neverloaded"), "UNKOWN_TABLE_NAME");
  // FindRelatedDataNameByField is keyed by the graph type name (empType, deptType), not by the
  // model name. It resolves both a belongs-to field and a one-to-many field.
  EXPECT_EQ(FindRelatedDataNameByField("co", "empType", "dept"), "dept");
  EXPECT_EQ(FindRelatedDataNameByField("co", "deptType", "empNames"), "emp");
  EXPECT_EQ(FindRelatedDataNameByField("co", "empType", "nosuch"), "UNKOWN_DATA_NAME");
  // The condition list holds dept's field names in name order; the relation fields emps and
  // empNames are absent.
  EXPECT_EQ(GetCondsByDataName("dept", "co"),
            (std::vector<std::string>{"budget", "createat", "id", "name", "uid", "updateat"}));
  // Both the field marked @primaryKey and the generated uid count as keys.
  EXPECT_EQ(GetPrimaryKeys("dept", "co"), (std::vector<std::string>{"id", "uid"}));
  EXPECT_TRUE(GetPrimaryKeys("nosuch", "co").empty());
  // Returns manager's key field, person's key field and the parent model; a model that extends
  // nothing gives three empty strings.
  EXPECT_EQ(FindExtendFromByDataName("manager", "co"),
            std::make_tuple(std::string("pid"), std::string("pid"), std::string("person")));
  EXPECT_EQ(FindExtendFromByDataName("dept", "co"),
            std::make_tuple(std::string(), std::string(), std::string()));
  // Names are grouped by the model that defines them: manager's own fields under "manager", the
  // inherited ones under "person".
  const auto names = GetFieldNames("manager", "co");
  EXPECT_EQ(names.at("manager"), (std::vector<std::string>{"level", "pid"}));
  EXPECT_EQ(names.at("person"), (std::vector<std::string>{"addrId", "home", "nick"}));
  // An unknown model still yields one entry under its own name, with an empty field list.
  EXPECT_EQ(GetFieldNames("nosuch", "co"), (std::map<std::string, std::vector<std::string>>{{"nosuch", {}}}));
  // Only the first letter is lowered, so "UserName" becomes userName; an empty name gives an empty
  // json name.
  EXPECT_EQ(GetPropJsonComment("UserName"), "json:\"userName\"");
  EXPECT_EQ(GetPropJsonComment(""), "json:\"\"");
}

// A file is never refused silently: a part naming what does not exist is left as written and
// noted with its model and field; a file that cannot be read as a model loads as an empty model
// with the reader's text; only a model that cannot be served (an inheritance cycle) is refused,
// and then the registry keeps what it had.
TEST(LoadAppDModelTest, PartsLeftAsWrittenAreNotedAndOnlyCyclesAreRefused) {
  // The directory is named after the process id, so test processes running at the same time do not
  // share one schema.yaml.
  const auto dir = std::filesystem::temp_directory_path() / ("dataschema-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // write overwrites the single schema.yaml and returns its path, so each load reads only the
  // latest text.
  auto write = [&](const std::string& text) {
    std::ofstream(dir / "schema.yaml") << text;
    return (dir / "schema.yaml").string();
  };
  // load registers into application "app" with stdout captured, which keeps the load's diagnostic
  // print out of the test log. The captured text is fetched only to end the capture.
  auto load = [&](const std::string& text) {
    testing::internal::CaptureStdout();
    auto r = LoadAppDModel("app", write(text));
    testing::internal::GetCapturedStdout();
    return r;
  };
  // Each case appends its field lines under model b, indented ten spaces as a mapping under
  // fields.
  const std::string head = "dataschema:\n  modeldef:\n    - b:\n        fields:\n";
  // Each case must load, give exactly its one note, and leave field `field` of b with the given
  // record type and tag. In the first row, "Int @pubb" makes @pubb the type: the later token wins
  // over Int and derives the record type G@pubb. In the missing-model extension case, b still gets
  // its generated uid.
  struct Case {
    std::string fields;  // of model b (a second model a with field x is appended when `withA`)
    bool withA;
    std::string note;        // the one note expected
    std::string field;       // a field of b that is kept
    std::string recordType;  // its RecordFieldType
    std::string tag;         // its FieldRecordTag
  } cases[] = {
      {"          x: \"Int @pubb\"\n", false,
       "schema.yaml: model b, field x: unknown token @pubb read as the type", "x", "G@pubb", "json:\"x\""},
      {"          k: \"Int @pub\"\n          r: \"zz @relation(fields:[k];references:[id])\"\n", false,
       "schema.yaml: model b, field r: relation to the missing model zz; left as written", "r", "GZz",
       "json:\"r\""},
      {"          k: \"Int\"\n          r: \"a @relation(fields:[k];references:[nokey])\"\n", true,
       "schema.yaml: model b, field r: relation references the missing field a.nokey; left as written", "r",
       "GA", "json:\"r\""},
      {"          r: \"a @relation(fields:[nokey];references:[x])\"\n", true,
       "schema.yaml: model b, field r: relation names the missing field nokey; left as written", "r", "GA",
       "json:\"r\""},
      {"          r: \"a(nokey)\"\n", true,
       "schema.yaml: model b, field r: refers to the missing field a.nokey; left as written", "r", "GA",
       "json:\"r\""},
      {"          k: \"Int @pub\"\n          p: \"zz @extended @relation(fields:[k];references:[k])\"\n",
       false, "schema.yaml: model b, field p: extends the missing model zz; nothing inherited", "uid",
       "int64", "json:\"uid\""},
      {"          x: \"@pub\"\n", false, "schema.yaml: model b, field x: no type in \"@pub\"", "x", "",
       "json:\"x\""},
      {"          x: \"Int\"\n          x: \"Text\"\n", false,
       "schema.yaml: model b, field x: defined twice; the later definition counts", "x", "string",
       "json:\"x\""},
      // A type the reader does not know, and a misspelt key, each named where they stand.
      {"          x: \"Strng @pub\"\n", false,
       "schema.yaml: model b, field x: unknown type Strng; left as written", "x", "GStrng", "json:\"x\""},
      {"          x: \"Text\"\n        feilds:\n          y: Int\n", false,
       "schema.yaml: model b: unknown key feilds; not read", "x", "string", "json:\"x\""},
      {"          x: \"Text\"\n  modeldefs:\n    - c: {}\n", false,
       "schema.yaml: dataschema: unknown key modeldefs; not read", "x", "string", "json:\"x\""},
  };
  for (const auto& c : cases) {
    // One file is built from the case text, plus model a with an Int field x when withA is set;
    // SCOPED_TRACE prints that text with any failure.
    const std::string yaml =
        head + c.fields + (c.withA ? "    - a:\n        fields:\n          x: Int\n" : "");
    SCOPED_TRACE(yaml);
    auto r = load(yaml);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->notes, std::vector<std::string>{c.note});
    EXPECT_TRUE(r->unreadable.empty());
    // Even with a note, the model is registered and b resolves to its table.
    EXPECT_EQ(FindTblNameByDataName("b", "app"), "b");
    auto m = GetAppDModel("app");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->ModelList.at("b").Fields.count(c.field), 1u);
    const FieldAttrib& f = m->ModelList.at("b").Fields.at(c.field);
    EXPECT_EQ(f.TypeData.RecordFieldType, c.recordType);
    EXPECT_EQ(f.FieldRecordTag, c.tag);
  }

  // Files that are not a model: an empty model, with the reader's text.
  const std::string good = "dataschema:\n  modeldef:\n    - a:\n        fields:\n          x: \"Int @pub\"\n";
  // Each entry is a file that cannot be read as a model. An empty expected text leaves the YAML
  // reader's own message unpinned. The 100000 "[" run goes past kMaxYamlNesting.
  const struct {
    std::string yaml;
    std::string text;
  } unreadable[] = {
      {"dataschema: [unclosed\n", ""},
      {"dataschema: " + std::string(100000, '['), "schema.yaml: nested deeper than the limit"},
      {"dataschema:\n  modeldef: 3\n", "schema.yaml: modeldef is not a list"},
      {"dataschema:\n  modeldef:\n    - b:\n        fields:\n          x: {a: 1}\n",
       "schema.yaml: model b, field x: the definition is not a text"},
  };
  for (const auto& u : unreadable) {
    // A good file is loaded first, so the checks afterwards show that the unreadable file replaced
    // it with an empty model rather than keeping it: "a" no longer resolves.
    ASSERT_TRUE(load(good));
    ASSERT_EQ(FindTblNameByDataName("a", "app"), "a");
    auto r = load(u.yaml);
    ASSERT_TRUE(r) << u.yaml.substr(0, 80);
    EXPECT_FALSE(r->unreadable.empty());
    if (!u.text.empty()) EXPECT_EQ(r->unreadable, u.text);
    EXPECT_EQ(FindTblNameByDataName("a", "app"), "UNKOWN_TABLE_NAME");
    EXPECT_TRUE(GetAppDModel("app")->ModelList.empty());
  }

  // A cycle cannot be served: refused, named by model and field; the registry keeps its model.
  ASSERT_TRUE(load(good));
  // The count is read before the refused load so it can be compared afterwards.
  const std::uint64_t generation = AppDModelGeneration();
  // b extends c and c extends b, so following either chain comes back to b.
  auto cycle = load(
      "dataschema:\n  modeldef:\n    - b:\n        fields:\n          k: \"Int @pub\"\n          p: \"c "
      "@extended "
      "@relation(fields:[k];references:[k])\"\n    - c:\n        fields:\n          k: \"Int @pub\"\n        "
      "  q: \"b "
      "@extended @relation(fields:[k];references:[k])\"\n");
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().Text(), "schema.yaml: model b, field p: inheritance cycle through b");
  // The refusal leaves the earlier good model in the registry.
  EXPECT_EQ(FindTblNameByDataName("a", "app"), "a");
  EXPECT_EQ(AppDModelGeneration(), generation) << "a refused file changed the registry's count";
  // A model extending itself is refused as a cycle too; ReadModelFile checks this without going
  // through the registry.
  auto checked =
      ReadModelFile(write("dataschema:\n  modeldef:\n    - b:\n        fields:\n          p: \"b @extended "
                          "@relation(fields:[p];references:[p])\"\n"));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().Text(), "schema.yaml: model b, field p: inheritance cycle through b");

  // A second version replaces the first; a missing file gives an empty model.
  auto second = load("dataschema:\n  modeldef:\n    - b:\n        fields:\n          y: Int\n");
  ASSERT_TRUE(second) << second.error().Text();
  // A load that succeeds raises the count, and the new model replaces the old one, so only b
  // resolves.
  EXPECT_GT(AppDModelGeneration(), generation);
  EXPECT_EQ(FindTblNameByDataName("a", "app"), "UNKOWN_TABLE_NAME");
  EXPECT_EQ(FindTblNameByDataName("b", "app"), "b");
  testing::internal::CaptureStdout();
  // A missing file registers an empty model with no reader text, so b stops resolving as well.
  auto missing = LoadAppDModel("app", (dir / "missing.yaml").string());
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->unreadable.empty());
  EXPECT_EQ(FindTblNameByDataName("b", "app"), "UNKOWN_TABLE_NAME");
  // Removes the per-process directory together with its schema.yaml.
  std::filesystem::remove_all(dir);
}

// "@default(" loses its 9 characters; "@default" without "(" keeps its text.
TEST(FieldDefTest, DefaultValues) {
  // "@default(" and a final ")" are taken off, and surrounding double quotes are removed. So
  // "\"xy\"" gives xy and "@default()" gives an empty text, while a token that only starts with
  // "@default" is kept whole. The last case shows the closing quote and ")" dropped even without
  // "(".
  const struct {
    const char* def;
    const char* want;
  } cases[] = {
      {"Text @default(\"xy\")", "xy"}, {"Int @default(0)", "0"},      {"Text @default()", ""},
      {"Text @defaultX", "@defaultX"}, {"Text @default", "@default"}, {"Text @default\"q\")", "@default\"q"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> notes;
    const FieldAttrib f = ParseFieldDef("f", c.def, &notes);
    // Every case, including those without "(", yields a value and no note.
    ASSERT_TRUE(f.DefaultV.has_value()) << c.def;
    EXPECT_EQ(*f.DefaultV, c.want) << c.def;
    EXPECT_TRUE(notes.empty()) << c.def;
  }
}

// A model is built from what the file says, but aliases repeat a mapping without its text and
// relations copy fields: past kMaxSchemaFields records the schema is refused, while long
// chains of inheritance and relations still read.
TEST(DataSchemaLimits, SchemasThatWouldGrowPastTheBoundAreRefused) {
  // Builds one list item with its fields at the indentation that head expects.
  const auto model = [](const std::string& name, const std::vector<std::string>& fields) {
    std::string text = "    - " + name + ":\n        fields:\n";
    for (const auto& f : fields) text += "          " + f + "\n";
    return text;
  };
  const std::string head = "dataschema:\n  modeldef:\n";
  // 1000 fields, repeated by alias in 200 models: 200 000 fields from some 40 KB.
  std::string aliased = head + "    - m0: &body\n        fields:\n";
  // m0 holds 1000 fields under the anchor &body, and 199 more models repeat it through *body. That
  // makes 200 × 1000 = 200 000 field records, past 131072.
  for (int i = 0; i < 1000; ++i) aliased += "          f" + std::to_string(i) + ": \"Int @pub\"\n";
  for (int i = 1; i < 200; ++i) aliased += "    - m" + std::to_string(i) + ": *body\n";
  // 400 one-to-many fields of b, each carrying the 400 public fields of a as its arguments.
  std::vector<std::string> aFields, bFields{"k: \"Int @pub\""};
  // b gets 400 one-to-many fields to a, each carrying a's 400 public fields as arguments. The
  // arguments alone make 160 000 records.
  for (int i = 0; i < 400; ++i) {
    aFields.push_back("x" + std::to_string(i) + ": \"Int @pub\"");
    bFields.push_back("r" + std::to_string(i) + ": \"a @relation(fields:[k];references:[x0])\"");
  }
  const std::string related = head + model("a", aFields) + model("b", bFields);
  // A chain of 3000 models, each extending the one before.
  std::string chain = head + model("m0", {"k: \"Int @pub @primaryKey\""});
  // Each mN defines k and extends m(N-1) over k. The 3000 levels must still read without refusal.
  for (int i = 1; i < 3000; ++i)
    chain += model("m" + std::to_string(i),
                   {"k: \"Int @pub\"", "base: \"m" + std::to_string(i - 1) +
                                           " @extended @relation(fields:[k];references:[k])\""});
  // The same chain closed into a ring is a cycle, named by its first model.
  std::string ring = chain + model("m", {"k: \"Int @pub\"",
                                         "base: \"m2999 @extended @relation(fields:[k];references:[k])\""});
  // Only m0's line carries @primaryKey, so find() lands in m0 and turns it into a model extending
  // m. This closes the ring m0 → m → m2999 → … → m0.
  const std::string key = "k: \"Int @pub @primaryKey\"";
  ring.replace(ring.find(key), key.size(),
               "k: \"Int @pub\"\n          base: \"m @extended @relation(fields:[k];references:[k])\"");

  struct Case {
    const char* name;
    std::string yaml;
    std::string error;  // empty: read
  } cases[] = {
      {"aliased models", aliased, "schema.yaml: more than 131072 fields"},
      {"relation arguments", related, "schema.yaml: more than 131072 fields"},
      {"inheritance chain", chain, ""},
      {"inheritance ring", ring, "schema.yaml: model m, field base: inheritance cycle through m"},
  };
  // A case with an empty error must parse; every other case must fail with exactly its text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ParseDataSchema(c.yaml);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().Text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.error);
    }
  }
  // At the end of the chain, m2999 keeps its own k rather than an inherited copy: one k, with no
  // extend_from tag.
  auto s = ParseDataSchema(chain);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ModelList.at("m2999").Fields.count("k"), 1u);
  EXPECT_EQ(s->ModelList.at("m2999").Fields.at("k").FieldRecordTag.find("extend_from"), std::string::npos);
}

}  // namespace
}  // namespace dataschema
