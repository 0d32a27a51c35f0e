// A publication's library is loaded only by a short-lived child process (fennservice started again
// with kCheckLibraryArg): it opens both plug-ins, checks them, compares the schema's query fields
// with schema.yaml and creates the missing tables. Nothing of an uploaded library is ever loaded
// into the service itself, so a corrected library under the same work directory is checked and
// migrated with its own code, a refused one leaves nothing mapped, and a plug-in that crashes or
// hangs ends only the child.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ormel/result/Result.h"

namespace graphql {
class Schema;
}

namespace fennservice {

class Plugin;

inline constexpr const char* kCheckLibraryArg = "--check-library";
// How long one check with its migration may take (setting "fennservice.librarycheckms").
inline constexpr std::int64_t kDefaultLibraryCheckMs = 120000;

struct LibraryCheck {
  std::string dir;         // the unpacked library
  std::string versionDir;  // where it will be published (texts of a missing plug-in name it)
  struct Database {
    std::string type, connString;
  };
  std::optional<Database> migrate;  // the tables are created when given
  std::chrono::milliseconds deadline{kDefaultLibraryCheckMs};
};

struct CheckOutcome {
  enum class Kind {
    kPassed,
    kRefused,          // the library cannot serve (a text naming the entry)
    kMigrationFailed,  // the database refused the tables, or the check did not end in time
  };
  Kind kind = Kind::kPassed;
  std::string text;
};

// The record types the schema plug-in hands its query resolver (reached by calling each query
// field of `schema` once with the service's resolvers replaced by one that only notes them) take
// what the resolver sets in page and aggregate information (graphqlresolve::CheckInfoTypes).
// Loads nothing; meant for the checking child, which ends afterwards.
ormel::Status CheckResolverTypes(const Plugin& schemaPlugin, const graphql::Schema& schema);

// Runs the check in a child process and waits for it at most `check.deadline` (then the child is
// killed). A child that ends on a signal refuses the library with a text naming the signal.
CheckOutcome CheckInChild(const LibraryCheck& check);

// The child's side: argv is {program, kCheckLibraryArg, dir, versionDir}; the database (type line,
// then the connection string) is read from standard input, the outcome written to descriptor 3.
int LibraryCheckMain(int argc, char** argv);

}  // namespace fennservice
