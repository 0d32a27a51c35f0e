/*
 * Process-wide helpers of the data service: a logger that falls back to a default wrapper until
 * InitLog loads a configuration, error printing with the caller's location, strictly increasing
 * transaction ids, a test whether a request's chosen GraphQL operation is a mutation, and reply
 * JSON with sorted data keys.
 */
#include "fenn/common/Common.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "graphql/Json.h"
#include "graphql/Parser.h"

namespace fenn::common {

namespace {
// Returned by Logger while no configured logger is set, so callers always get a wrapper.
ormel::ulog::LoggerWrapper& Slot() {
  static ormel::ulog::LoggerWrapper discard;
  return discard;
}
ormel::ulog::Logger& Configured() {
  static ormel::ulog::Logger logger;
  return logger;
}
}  // namespace

ormel::ulog::LoggerWrapper& Logger() {
  auto& l = Configured();
  return l ? *l : Slot();
}

// The argument is unused. A non-empty APP_ROOT whose etc/log.json exists selects that file;
// otherwise, or on a filesystem error, log.json in the working directory is used.
void InitLog(std::string_view) {
  std::string path = "log.json";
  const char* root = std::getenv("APP_ROOT");
  if (root != nullptr && *root != '\0') {
    path = (std::filesystem::path(root) / "etc/log.json").string();
    std::cout << "cfgpath " << path << std::endl;
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    if (ec || !exists) {
      if (ec) std::cout << ec.message() << std::endl;
      std::cout << "cfgpath2 " << path << std::endl;
      path = "log.json";
    }
    std::cout << "cfgpath3 " << path << std::endl;
  }
  std::cout << "initlog " << path << std::endl;
  ormel::ulog::factory.Init(path);
  Configured() = ormel::ulog::factory.GetLogger("quillon/fenn");
}

void ErrPrint(const ormel::Error* err, std::source_location at) {
  if (err == nullptr) return;
  std::printf("%s file:%s line:%u\n", err->Text().c_str(), at.file_name(), static_cast<unsigned>(at.line()));
  std::fflush(stdout);
}

std::string NewTransID() {
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::int64_t prev = last.load();
  std::int64_t next = 0;
  // Takes the clock unless it has not passed the last id, then the last id plus one: clock 100
  // after last 100 gives 101. A failed exchange reloads prev and retries.
  do {
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next));
  return std::to_string(next);
}

bool IsMutationRequest(std::string_view query, std::string_view operationName) {
  auto doc = graphql::Parse(std::string(query));
  return doc && IsMutationDocument(*doc, operationName);
}

bool IsMutationDocument(const graphql::ast::Document& doc, std::string_view operationName) {
  const graphql::ast::OperationDefinition* chosen = nullptr;
  for (const auto& def : doc.definitions) {
    const auto* const* op = std::get_if<const graphql::ast::OperationDefinition*>(&def);
    if (op == nullptr) continue;
    // Without a name the document must hold exactly one operation; with a name, the last operation
    // so named counts, and no match gives false.
    if (operationName.empty()) {
      if (chosen != nullptr) return false;  // several operations: a name is needed
      chosen = *op;
    } else if ((*op)->name && (*op)->name->value == operationName) {
      chosen = *op;
    }
  }
  return chosen != nullptr && chosen->operation == graphql::ast::OperationType::Mutation;
}

std::string ReplyJsonText(graphql::ExecutionResult&& result) {
  if (!result.data) result.data = graphql::Value();
  return graphql::ResultToJsonText(std::move(result), {.sortDataKeys = true});
}

}  // namespace fenn::common
