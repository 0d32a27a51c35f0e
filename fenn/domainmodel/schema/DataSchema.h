// The domain model of an application: "schema.yaml" read into models and fields (names,
// types, tags, keys, relations, inheritance), and the per-application registry the resolvers
// ask for table names, public fields, keys and inheritance.
//
//   dataschema:
//     datasourcedef: {provider: kavrin}
//     modeldef:
//       - dept: {desc: departments, fields: {id: "BigInt @pub @primaryKey", name: "VarChar(64) @pub"}}
//       - emp:
//           fields:
//             deptId: "BigInt @pub"
//             dept: "dept @relation(fields:[deptId];references:[id])"
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ormel/result/Result.h"

namespace dataschema {

struct DataSourceDef {
  std::string Provider;
};

struct TypeDef {
  std::string RawType;          // the type token as written
  std::string SchemaType;       // the type's name (a domain type or a model)
  std::string RecordFieldType;  // the record field type of the plug-in
  std::string GraphType;        // the GraphQL type object of the plug-in
  std::string GraphIDLType;     // the type in GraphQL schema language
  std::int64_t Size = 0;
  std::vector<std::int32_t> Precision;
  std::string RefFieldName;  // dept(id): id
};

struct RelationAttrib {
  std::vector<std::string> Fields;      // own key fields
  std::vector<std::string> References;  // the other model's key fields
  std::string RelDataName;
  std::string RelType;  // "onetoone" or "onetomany"
};

struct FieldAttrib {
  std::string FieldName;
  std::string FieldRecordName;
  std::string FieldRecordTag;
  std::string FieldGraphName;
  std::vector<FieldAttrib> FieldArgs;
  TypeDef TypeData;
  bool IsPrimaryKey = false;
  bool IsPub = false;
  bool IsExtended = false;
  bool IsExtendedRel = false;
  bool IsAutoIncrement = false;
  bool IsIndex = false;
  std::string IndexName;
  bool IsUnique = false;
  bool IsNotNull = false;
  std::optional<std::string> DefaultV;
  std::shared_ptr<RelationAttrib> Relation;  // shared by the fields inherited through one relation
};

struct ModelDef {
  std::string ModelName;
  std::string ModelRecordName;
  std::string ModelRecordNameWithPage;
  std::string ModelGraphType;
  std::string ModelGraphTypeWithPage;
  std::string ModelGraphObjName;
  std::string Desc;
  std::map<std::string, FieldAttrib> Fields;
};

struct DataSchema {
  DataSourceDef DataSource;
  std::map<std::string, ModelDef> ModelList;
};

// One entry of the domain type table.
struct DomainType {
  std::string RecordFieldType;
  bool WithParam = false;
  std::string GraphType;
  std::string GraphIDLType;
};
// The 20 domain types by name ("BigInt" ... "Bool").
const std::map<std::string, DomainType>& datatypeMap();

// Names derived from a model name.
ModelDef NewModelDef(const std::string& name);
// json:"<name with its first letter in lower case>".
std::string GetPropJsonComment(const std::string& name);
// One field definition ("VarChar(64)! @pub @index(idx)"); an unknown "@" token is an error.
ormel::Result<FieldAttrib> ParseFieldDef(const std::string& fieldName, const std::string& definition);
TypeDef parseTypeDef(const std::string& token);

// Flow collections ("[", "{") nested deeper than this are refused before the YAML reader runs.
inline constexpr int kMaxYamlNesting = 64;
// Field records a schema may make in all: the models and fields read (aliases included), the
// fields inherited and the arguments of one-to-many fields. Past it the schema is refused, so
// a small file cannot grow into a huge model.
inline constexpr std::size_t kMaxSchemaFields = std::size_t{1} << 17;

// Reads a schema.yaml text into a complete model (relations, inheritance and the generated
// uid/createat/updateat fields done). Errors name the model and field: a value of the wrong
// YAML kind, an unknown token, a duplicate field, a relation or inheritance naming a missing
// model, an inheritance cycle, more than kMaxSchemaFields field records.
ormel::Result<DataSchema> ParseDataSchema(const std::string& yamlText);
// Human-readable form of a model (the load's diagnostic print).
std::string Describe(const DataSchema& s);

// Reads the file and replaces the application's model in the registry. A missing file gives
// the application an empty model; a file that is not a valid model is an error and leaves the
// registry unchanged.
ormel::Status LoadAppDModel(const std::string& app, const std::string& path);
// Puts a parsed model into the registry (replacing the application's entry).
void RegisterAppDModel(const std::string& app, DataSchema schema);
// Counts the models put into the registry: what a caller works out from the look-ups below
// stays valid while this count is unchanged (read it before the look-ups).
std::uint64_t AppDModelGeneration();

// Look-ups ("UNKOWN_TABLE_NAME"/"UNKOWN_DATA_NAME" are spelled as peers expect).
inline constexpr const char* kUnknownTableName = "UNKOWN_TABLE_NAME";
inline constexpr const char* kUnknownDataName = "UNKOWN_DATA_NAME";
std::string FindTblNameByDataName(const std::string& dataName, const std::string& app);
std::string FindRelatedDataNameByField(const std::string& app, const std::string& graphTypeName,
                                       const std::string& fieldName);
std::vector<std::string> GetCondsByDataName(const std::string& dataName, const std::string& app);
std::vector<std::string> GetPrimaryKeys(const std::string& dataName, const std::string& app);
// (key field, parent's key field, parent model), or three empty texts.
std::tuple<std::string, std::string, std::string> FindExtendFromByDataName(const std::string& dataName,
                                                                           const std::string& app);
std::map<std::string, std::vector<std::string>> GetFieldNames(const std::string& dataName,
                                                              const std::string& app);
// A copy of the application's model, or nothing.
std::optional<DataSchema> GetAppDModel(const std::string& app);

}  // namespace dataschema
