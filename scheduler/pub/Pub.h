// Publication records from the deployment agent: the agent client, the start-up fetch and the
// reading of the listed publication files.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormel/result/Result.h"
#include "viviriridi/api/AppConfig.h"

namespace scheduler {
class AppStore;
}

namespace scheduler::pub {

// The publication record: {"port": n, "basePath": "...", "files": {"<path below basePath>": "<non-empty when
// present>"}} (keys matched without regard to case, other keys ignored).
struct PubModel {
  std::int64_t Port = 0;
  std::string BasePath;
  std::map<std::string, std::string> Files;
};

// Decodes a JSON body. A body that is not a JSON object, a value of the wrong type or nesting
// deeper than 64 levels fails (logged "error: get invalid cfg data").
ormel::Result<PubModel> ToPubModel(std::string_view body);

// The cleaned join of the base path and a file key ("." and ".." resolved, empty elements
// ignored): an empty base path leaves the key relative to the working directory.
std::string JoinPath(const std::string& basePath, const std::string& key);

// An open file descriptor, closed with the handle.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& o) noexcept;
  ~FileHandle();
  int Get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Where publication paths may lead. With an empty root every path is allowed.
struct PathRule {
  std::string root;
  // The cleaned join of the base path and a file key; fails when the result, or what it
  // resolves to through symbolic links as far as it exists, is not under the root, and when it
  // cannot be resolved.
  ormel::Result<std::string> Join(const std::string& basePath, const std::string& key) const;
  // Opens a path that Join gave for reading (non-blocking, close-on-exec). With a root the path
  // is resolved again, opened without following a link in its last element, and the file opened
  // must lie under the root: a link swapped in after Join's check is refused.
  ormel::Result<FileHandle> Open(const std::string& path) const;
  // Every entry of the model must stay under the root; the first one that does not is the error.
  ormel::Status Check(const PubModel& m) const;
};

// The deployment agent and how to reach it.
struct AgentSettings {
  std::string address = "127.0.0.1:32040";  // host:port, over HTTPS
  // Without client TLS settings (http mode): the authorities trusted for the agent's
  // certificate; empty: the system's.
  std::string caFile;
  std::chrono::milliseconds timeout{10000};
};

// Asks the agent for the publication record: GET https://<address>/rest/plat/deploy-agent/v1/pub-files
// with project-name, stage-name, service-name and process-type from TENANT_NAME, STAGE_NAME,
// APP_NAME and PROCESS_NAME (URL-encoded). Fails on missing variables ("TENANT_NAME env etc
// nil"), a transport failure or time-out, an empty body ("body is empty") or a body that is not
// a publication record. The answer's status is not looked at: a body that decodes is the record.
// A stop ends a call in flight at once.
ormel::Result<PubModel> GetPubFileInfo(const AgentSettings& agent, std::stop_token stop = {});

// What reading the listed files gave: the records of every file read, file by file, and a text
// for each listed file that could not be read.
struct PubRead {
  std::vector<viviriridi::api::AppConfigData> records;
  std::vector<std::string> failures;
};

// Reads every listed file whose name ends in ".yaml" (any case) and whose entry has a value.
// Entries without a value are passed over ("file not exist"); a missing, unreadable or
// malformed file, or one outside the root, is logged and counted as a failure.
PubRead GetAppConfigByPubPath(const PubModel& m, const PathRule& rule);

// The start-up fetch: asks the agent until it answers (each attempt bounded by the agent
// time-out, pauses growing from `retry` up to `maxRetry`), then merges the records into the
// store; the store counts as initialised afterwards. Missing environment variables are not
// retried: the store is marked initialised with what it has. Ends early when `stop` is requested.
struct StartupSettings {
  AgentSettings agent;
  PathRule rule;
  std::chrono::milliseconds retry{1000};
  std::chrono::milliseconds maxRetry{60000};
};
void GetAppConfigFromStarter(AppStore& store, const StartupSettings& s, std::stop_token stop);

// A query value percent-encoded (everything but unreserved characters).
std::string QueryValue(std::string_view v);

}  // namespace scheduler::pub
