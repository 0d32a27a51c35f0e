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
// One field definition ("VarChar(64)! @pub @index(idx)"). Any token that is not one of the
// attributes is the type, an unknown "@" token too; a definition without a type keeps empty type
// texts. Both are noted in `notes` (when given).
FieldAttrib ParseFieldDef(const std::string& fieldName, const std::string& definition,
                          std::vector<std::string>* notes = nullptr);
TypeDef parseTypeDef(const std::string& token);

// Flow collections ("[", "{") nested deeper than this are refused before the YAML reader runs.
inline constexpr int kMaxYamlNesting = 64;
// Field records a schema may make in all: the models and fields read (aliases included), the
// fields inherited and the arguments of one-to-many fields. Past it the schema is refused, so
// a small file cannot grow into a huge model.
inline constexpr std::size_t kMaxSchemaFields = std::size_t{1} << 17;

// Reads a schema.yaml text into a complete model (relations, inheritance and the generated
// uid/createat/updateat fields done). A part that names what does not exist (a relation or
// inheritance to a missing model or field, an unknown token, a definition without type, a field
// defined twice) is left as written, or as the reading makes it, and noted in `notes` with its
// model and field ("schema.yaml: model m, field f: ..."). Fails when the text is not a model (YAML
// that does not parse, nested past kMaxYamlNesting, a value of the wrong YAML kind) and for what
// cannot be served: an inheritance cycle (named by model and field), more than kMaxSchemaFields
// field records.
ormel::Result<DataSchema> ParseDataSchema(const std::string& yamlText,
                                          std::vector<std::string>* notes = nullptr);
// Human-readable form of a model (the load's diagnostic print).
std::string Describe(const DataSchema& s);

// The mapper's annotation of a table column made from a field: db:"item;item;..." with the items
//   pk              the generated key "uid": the table's auto-increment key
//   key             a field marked @primaryKey (part of the table's key)
//   notnull         "!" after the type
//   unique          @unique
//   default:TEXT    @default(...), with "%", ";" and a double quote written %25, %3B and %22
//   index:NAME      @index(NAME) (NAME may be empty; written as TEXT is)
//   type:NAME       the domain type ("VarChar"), for a field of one
//   size:N          the type's size, when it has one
// The migration creates each table from these (fenn/dbmigration).
std::string MapperTag(const FieldAttrib& f);

// What reading a schema.yaml file gave: the model, the notes of parts left as written (for a log
// at warn), and the reader's text when the file could not be read as a model (then the model is
// empty; for a log at error). A missing file gives an empty model and no text.
struct ModelFile {
  DataSchema schema;
  std::vector<std::string> notes;
  std::string unreadable;
};
// Fails only for a model that cannot be served (an inheritance cycle, the field bound).
ormel::Result<ModelFile> ReadModelFile(const std::string& path);
// ReadModelFile, then the model replaces the application's entry in the registry. A model that
// cannot be served fails and leaves the registry unchanged.
ormel::Result<ModelFile> LoadAppDModel(const std::string& app, const std::string& path);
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
