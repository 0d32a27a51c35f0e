/*
 * Fills the environment that a worker's JVM inherits and builds, marks and later removes the
 * Tomcat base directory. PrepareTomcatEnv runs its steps in a fixed order: the property files and
 * the process identity first, then CATALINA_BASE, which CopyCatalinaBaseEnv reads back to build
 * the directory, and the export assignments last. Every variable goes through PutEnv, which keeps
 * each string alive because putenv stores the pointer itself. createdBase_ and createdLink_,
 * guarded by mutex_, record what this instance made, so CleanTomcatEnv removes only that. The free
 * functions split start options and expand $NAME references.
 */
#include "modhost/worker/TomcatEnv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <vector>

#include "modhost/common/CommonUtil.h"
#include "modhost/common/Log.h"
#include "modhost/common/ParseUtil.h"
#include "modhost/common/PropertyFileParser.h"
#include "modhost/common/TimeGuard.h"
#include "modhost/common/WorkerToken.h"

namespace modhost {

namespace {

// Owner-only access for every directory of the base tree and for the directory that holds the
// master's link.
constexpr mode_t kBaseDirMode = 0700;
// Copied from <root>/conf into <base>/conf; server.xml is also checked by HasServiceWithEngine.
const char* const kCatalinaConfFiles[] = {"catalina.policy", "catalina.properties", "context.xml",
                                          "server.xml", "web.xml"};

// The name part of an assignment "NAME=value" (the whole text without "=").
std::string NameOf(const std::string& assignment) { return assignment.substr(0, assignment.find('=')); }

// Hands a fresh, never freed copy of assignment to putenv. False when the
// copy could not be made.
bool PutEnv(const std::string& assignment) {
  // putenv keeps the pointer: every copy stays owned here for the life of
  // the process (also after a later assignment replaces it).
  static std::mutex keptMutex;
  // Allocated once and never deleted, so the kept strings outlive static destruction at exit.
  static auto* kept = new std::vector<char*>;
  char* copy = strdup(assignment.c_str());
  if (copy == nullptr) {
    return false;
  }
  // strdup runs outside the lock; the lock covers the shared vector and the putenv call.
  std::lock_guard<std::mutex> g(keptMutex);
  kept->push_back(copy);
  putenv(copy);
  return true;
}

// Member name of "processes" chosen as the process: the last one containing
// "modhost", else the first non-empty one.
bool ChooseMember(const std::string& name, const std::string& chosen) {
  // Example: members "web", "modhost-a", "modhost-b" in that order: "web" is taken because chosen
  // is empty, then each name containing "modhost" replaces it, ending at "modhost-b". With "web"
  // and "db", "web" stays.
  return name.find("modhost") != std::string::npos || chosen.empty();
}

// The same root feeds CATALINA_BASE and the conf, lib and etc sources, so both sit under one root.
std::string RootOr(const std::string& location) {
  std::string root = GetEnvStr("APP_ROOT");
  if (root.empty()) {
    LogInfo("get env APP_ROOT fail", MH_POS);
    root = location;
  }
  return root;
}

// Example: root "/opt/app" in process 4242 gives "/opt/app/vand/4242"; the pid keeps the bases of
// concurrent workers apart.
std::string OwnBasePath(const std::string& root) { return root + "/vand/" + std::to_string(getpid()); }

// Whether the readable file at path has a <Service> element with an <Engine> inside it, comments
// left out; a file that cannot be read is reported where it is copied.
bool HasServiceWithEngine(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // True keeps this check silent for an unreadable file, which the access check before the copy
    // has already logged.
    return true;
  }
  std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Cuts each comment from "<!--" through "-->", or to the end when it is unclosed; the next
  // search starts at the same offset because the following text has moved there.
  for (size_t at = xml.find("<!--"); at != std::string::npos; at = xml.find("<!--", at)) {
    const size_t end = xml.find("-->", at + 4);
    xml.erase(at, end == std::string::npos ? std::string::npos : end + 3 - at);
  }
  const auto tag = [&xml](const std::string& name, size_t from) {
    for (size_t at = xml.find("<" + name, from); at != std::string::npos; at = xml.find("<" + name, at + 1)) {
      const size_t after = at + name.size() + 1;
      // "<Service" counts only when followed by whitespace, '/' or '>', so "<ServiceX" is not a
      // Service; a tag name at the very end of the text is not matched.
      if (after < xml.size() && (std::isspace(static_cast<unsigned char>(xml[after])) != 0 ||
                                 xml[after] == '/' || xml[after] == '>')) {
        return at;
      }
    }
    return std::string::npos;
  };
  const size_t service = tag("Service", 0);
  // The Engine is looked for anywhere after the first Service tag, not only between its start and
  // end tags.
  return service != std::string::npos && tag("Engine", service) != std::string::npos;
}

}  // namespace

// Example: "export->A=1|B=2;-Xmx64m" gives export "A=1|B=2" and vmArgs "-Xmx64m"; for each key, a
// later entry overwrites an earlier one.
void ParseVmArgs(const std::string& vmArgs, std::map<std::string, std::string>& out) {
  std::vector<std::string> entries;
  Split(vmArgs, entries, ';');
  // Taken by value so that ReplaceAll edits a copy.
  for (std::string entry : entries) {
    if (entry.rfind("export", 0) == 0) {
      ReplaceAll(entry, "export->", "");
      out["export"] = entry;
    } else if (entry.rfind("vmArgs", 0) == 0) {
      ReplaceAll(entry, "vmArgs->", "");
      out["vmArgs"] = entry;
    } else {
      out["vmArgs"] = entry;
    }
  }
}

std::string GetEnvStr(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // Unset and set-but-empty both give "", so callers cannot tell them apart.
  return value == nullptr ? std::string() : std::string(value);
}

std::string GetCompleteProcessName() {
  const std::string process = GetEnvStr("PROCESS_NAME");
  const std::string node = GetEnvStr("NODE_ID");
  const std::string slot = GetEnvStr("PROCESS_SLOT");
  if (process.empty() || node.empty() || slot.empty()) {
    return "";
  }
  // Example: "svc", "n1", "0" give "svc-n1-0".
  return process + "-" + node + "-" + slot;
}

void FindEnvVarTokens(const std::string& text, std::list<std::string>& tokens) {
  // The references "$", an optional "{", one or more of A-Z a-z - _ .,
  // an optional "}"; leftmost first, without overlap. Scanned by hand: a
  // backtracking regular expression recurses per character and overflows
  // the stack on long texts.
  const auto isNameChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '.';
  };
  const auto nameEnd = [&](size_t from) {
    while (from < text.size() && isNameChar(text[from])) {
      ++from;
    }
    return from;
  };
  // A set drops duplicates and sorts, so "$A x $A ${B}" yields "$A" and then "${B}", each once.
  std::set<std::string> found;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$') {
      ++i;
      continue;
    }
    size_t nameStart = i + 1;
    if (nameStart < text.size() && text[nameStart] == '{') {
      ++nameStart;
    }
    size_t end = nameEnd(nameStart);
    // A "$" with no name after it, or after its "{", moves on by one character, so "$$A" still
    // finds "$A".
    if (end == nameStart) {
      ++i;
      continue;
    }
    // The closing brace is optional: "${A" is a token without it.
    if (end < text.size() && text[end] == '}') {
      ++end;
    }
    found.insert(text.substr(i, end - i));
    // Scanning goes on after the token, so tokens never overlap.
    i = end;
  }
  tokens.insert(tokens.end(), found.begin(), found.end());
}

std::string GetEnvVarName(const std::string& token) {
  if (token.rfind("${", 0) == 0) {
    // "${NAME}" drops the first two characters and the last one; a bare "${" gives "".
    return token.size() < 3 ? std::string() : token.substr(2, token.size() - 3);
  }
  return token.size() < 1 ? std::string() : token.substr(1);
}

void ReplaceEnvVarByValue(std::string& text) {
  std::list<std::string> tokens;
  FindEnvVarTokens(text, tokens);
  // Each distinct reference is replaced everywhere in text by ReplaceAll. An unset or empty
  // variable leaves the reference as written, and only its name is logged.
  for (const std::string& token : tokens) {
    const std::string name = GetEnvVarName(token);
    if (name.empty()) {
      continue;
    }
    const std::string value = GetEnvStr(name);
    if (value.empty()) {
      LogInfo("GetEnvStr fail, " + name, MH_POS);
      continue;
    }
    ReplaceAll(text, token, value);
  }
}

int32_t TomcatEnv::PrepareTomcatEnv(const std::string& location, const std::string& exportText) {
  TimeGuard timer("TomcatSvcMgt::PrepareTomcatEnv");
  std::vector<std::string> assignments;
  Split(exportText, assignments, '|');
  std::string names;
  for (const std::string& a : assignments) {
    // Only the names are gathered for the log, so values never reach it.
    names += (names.empty() ? "" : ",") + NameOf(a);
  }
  LogInfo("location:" + location + " export names:" + names, MH_POS);
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Taken before any module property file can change APP_ROOT; MasterLinkPath compares against
    // these values later.
    masterRoot_ = InheritedAppRoot();
    location_ = location;
  }
  // Property files come first, so an APP_ROOT they set decides the root that PutCatalinaBase uses.
  // PutProcessName needs the NODE_ID and PROCESS_SLOT that PutNodeIdSlotEnv puts. These steps log
  // their own failures and do not stop the preparation.
  LoadMicroSrvEnv(location);
  PutNodeIdSlotEnv();
  PutProcessName();
  PutCatalinaBase(location);
  // Only a failure to build the base directory ends the preparation early, and the export
  // assignments are then not put.
  const int32_t rc = CopyCatalinaBaseEnv(location);
  if (rc != 0) {
    LogError(static_cast<uint32_t>(rc), "copy catalina base dir fail", MH_POS);
    return kTomcatEnvBaseDirFailed;
  }
  std::string expanded = exportText;
  // Expanded after every other variable is in place, so references can name values from the
  // property files, NODE_ID or CATALINA_BASE.
  ReplaceEnvVarByValue(expanded);
  PutVariable(expanded);
  return 0;
}

void TomcatEnv::LoadMicroSrvEnv(const std::string& location) {
  PutMicroSrvEnv(location + "/envs/env.properties");
  const std::string name = GetProcessName(location);
  if (name.empty()) {
    LogInfo("get process name fail, " + location, MH_POS);
    return;
  }
  // Read after env.properties, so its keys replace any of the same name.
  PutMicroSrvEnv(location + "/envs/" + name + ".properties");
}

std::string TomcatEnv::GetProcessName(const std::string& location) {
  std::string chosen;
  try {
    boost::property_tree::ptree tree;
    ReadJsonFile(location + "/pub/app_define.json", tree);
    // get_child throws when "processes" is missing; the catch then returns "".
    for (const auto& [name, member] : tree.get_child("processes")) {
      if (ChooseMember(name, chosen)) {
        chosen = name;
      }
    }
  } catch (const std::exception& e) {
    LogInfo(std::string("parse file fail,") + e.what(), MH_POS);
    return "";
  }
  return chosen;
}

void TomcatEnv::PutMicroSrvEnv(const std::string& path) {
  LogInfo(path, MH_POS);
  std::map<std::string, std::string> table;
  ReadConfig(path, table);
  for (const auto& [key, value] : table) {
    // One assignment per key; the path is logged, but the values are not.
    PutEnv(key + "=" + value);
  }
}

int32_t TomcatEnv::PutNodeIdSlotEnv() {
  const std::string path = GetEnvStr("APP_CONF_FILE");
  if (path.empty()) {
    LogInfo("get APP_CONF_FILE value fail", MH_POS);
    return -1;
  }
  std::string instance;
  std::string nodeId;
  std::string slot;
  try {
    boost::property_tree::ptree tree;
    ReadJsonFile(path, tree);
    const boost::property_tree::ptree* chosen = nullptr;
    for (const auto& [name, member] : tree.get_child("processes")) {
      if (ChooseMember(name, instance)) {
        instance = name;
        // Points into tree, so it is used only while tree is alive.
        chosen = &member;
      }
    }
    if (chosen != nullptr) {
      // The node and slot of the member chosen as this process.
      nodeId = chosen->get<std::string>("nodeId");
      slot = chosen->get<std::string>("slot");
    }
  } catch (const std::exception& e) {
    LogInfo(std::string("parse file fail, ") + e.what(), MH_POS);
    return -1;
  }
  const std::pair<const char*, const std::string*> puts[] = {
      {"NODE_ID", &nodeId}, {"PROCESS_SLOT", &slot}, {"PROCESS_INSTANCE_ID", &instance}};
  const char* failures[] = {"get nodeId fails", "get slotId fails", "get instanceStr fails"};
  int32_t rc = 0;
  // An empty value is logged and makes the result -1, but the other variables are still put.
  for (size_t i = 0; i < std::size(puts); ++i) {
    if (puts[i].second->empty()) {
      LogInfo(failures[i], MH_POS);
      rc = -1;
    } else if (PutEnv(std::string(puts[i].first) + "=" + *puts[i].second)) {
      LogInfo(std::string("put ") + puts[i].first, MH_POS);
    }
  }
  return rc;
}

int32_t TomcatEnv::PutProcessName() {
  const std::string name = GetCompleteProcessName();
  if (name.empty()) {
    LogError(static_cast<uint32_t>(-1), "get ProcessName failed!", MH_POS);
    return -1;
  }
  if (!PutEnv("COMPLETE_PROCESS_NAME=" + name)) {
    LogError(static_cast<uint32_t>(-1), "putenv COMPLETE_PROCESS_NAME failed!", MH_POS);
    return -1;
  }
  // Example: "svc-n1-0" in process 4242 gives "svc-n1-0-4242".
  if (!PutEnv("VAND_UDS=" + name + "-" + std::to_string(getpid()))) {
    LogError(static_cast<uint32_t>(-1), "putenv VAND_UDS failed!", MH_POS);
    return -1;
  }
  return 0;
}

int32_t TomcatEnv::PutCatalinaBase(const std::string& location) {
  // Always returns 0: a failed copy is only logged, and CopyCatalinaBaseEnv returns -1 when it
  // then finds CATALINA_BASE unset.
  if (!PutEnv("CATALINA_BASE=" + OwnBasePath(RootOr(location)))) {
    LogInfo("putenv failed, strdup get null", MH_POS);
  }
  return 0;
}

int32_t TomcatEnv::CopyCatalinaBaseEnv(const std::string& location) {
  TimeGuard timer("TomcatSvcMgt::CopyCatalinaBaseEnv");
  const std::string base = GetEnvStr("CATALINA_BASE");
  if (base.empty()) {
    LogInfo("get CATALINA_BASE fail", MH_POS);
    return -1;
  }
  const std::string root = RootOr(location);
  {
    std::lock_guard<std::mutex> g(mutex_);
    // A base directory with this process's id that this process did not
    // make is a left-over of an earlier process: start afresh.
    struct stat st {};
    // Removal happens only when the path is the one this pid would own and this instance did not
    // make it. lstat does not follow links, so a symlink found there is unlinked rather than
    // followed.
    if (createdBase_ != base && base == OwnBasePath(root) && lstat(base.c_str(), &st) == 0) {
      LogInfo("remove stale CATALINA_BASE", MH_POS);
      if (S_ISDIR(st.st_mode)) {
        RemoveDir(base.c_str());
      } else {
        unlink(base.c_str());
      }
    }
  }
  const std::string localhost = base + "/conf/Catalina/localhost";
  LogInfo("CATALINA_BASE/conf/Catalina/localhost", MH_POS);
  // Also creates base and base/conf, which the copies below need.
  if (MkdirRecursive(localhost.c_str(), kBaseDirMode) != 0) {
    LogError(static_cast<uint32_t>(-1), "create catalina_base dir fail", MH_POS);
    return -1;
  }
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Recorded as soon as the directory exists, so CleanTomcatEnv removes it even when a later
    // step fails.
    createdBase_ = base;
  }
  MarkBase(base, root);
  const std::string webapps = base + "/webapps";
  LogInfo("CATALINA_BASE/webapps", MH_POS);
  if (MkdirRecursive(webapps.c_str(), kBaseDirMode) != 0) {
    LogError(static_cast<uint32_t>(-1), "create webapps dir fail", MH_POS);
    return -1;
  }
  // Tomcat cannot start without its server.xml: say which file is missing (the copy goes on).
  const std::string serverXml = root + "/conf/server.xml";
  // Environment values are logged by name only: a root from APP_ROOT is named, not shown.
  const std::string shownXml = GetEnvStr("APP_ROOT").empty() ? serverXml : "$APP_ROOT/conf/server.xml";
  if (access(serverXml.c_str(), R_OK) != 0) {
    // errno is saved at once, before building the message can change it.
    const int err = errno;
    LogError(static_cast<uint32_t>(err),
             "Tomcat configuration missing: " + shownXml + " cannot be read (" + std::strerror(err) +
                 "); Tomcat's conf/ belongs in APP_ROOT" +
                 (GetEnvStr("APP_ROOT").empty() ? " (unset: the module's location stands in)" : ""),
             MH_POS);
  }
  for (const char* name : kCatalinaConfFiles) {
    // Every copy is tried even when server.xml was found missing.
    CopyFile(root + "/conf/" + name, base + "/conf/" + name);
  }
  if (!HasServiceWithEngine(serverXml)) {
    LogError(static_cast<uint32_t>(EINVAL),
             "no Service with an Engine in " + shownXml + ": Tomcat serves no request", MH_POS);
  }
  const std::pair<const char*, const char*> links[] = {{"/lib", "create lib symlink fail"},
                                                       {"/etc", "create etc symlink fail"}};
  for (const auto& [leaf, failure] : links) {
    // EEXIST is accepted, so links already in a reused base stay. Any other error returns -1 with
    // createdBase_ already set.
    if (symlink((root + leaf).c_str(), (base + leaf).c_str()) != 0 && errno != EEXIST) {
      LogError(static_cast<uint32_t>(errno), failure, MH_POS);
      return -1;
    }
  }
  return 0;
}

void TomcatEnv::PutVariable(const std::string& exportText) {
  if (exportText.empty()) {
    LogInfo("export var null", MH_POS);
    return;
  }
  std::vector<std::string> assignments;
  // Each assignment is put whole; for the same name, a later one replaces an earlier one.
  Split(exportText, assignments, '|');
  for (const std::string& assignment : assignments) {
    LogInfo("export " + NameOf(assignment), MH_POS);
    if (!PutEnv(assignment)) {
      LogInfo("PutVariable failed, strdup get null for " + NameOf(assignment), MH_POS);
    }
  }
}

int32_t TomcatEnv::LinkWarDir(const std::string& directory, const std::string& name) {
  const std::string base = GetEnvStr("CATALINA_BASE");
  if (base.empty()) {
    LogInfo("get CATALINA_BASE fail", MH_POS);
    return -1;
  }
  const std::vector<std::string> entries = GetFiles(directory, name, true);
  if (entries.empty()) {
    LogInfo("get war dir empty," + directory, MH_POS);
    return -1;
  }
  const std::string target = directory + "/" + entries.front();
  // An existing webapps/ROOT makes symlink fail and gives -1.
  return symlink(target.c_str(), (base + "/webapps/ROOT").c_str()) == 0 ? 0 : -1;
}

namespace {
// APP_ROOT as this worker got it from the master (before a module's environment file changed it);
// unset: taken at each PrepareTomcatEnv (tests, which run no worker start).
std::mutex gInheritedMutex;
// nullopt means never noted; an empty string means APP_ROOT was unset or empty when it was noted.
std::optional<std::string> gInheritedAppRoot;
}  // namespace

void TomcatEnv::NoteInheritedAppRoot() {
  std::lock_guard<std::mutex> g(gInheritedMutex);
  gInheritedAppRoot = GetEnvStr("APP_ROOT");
}

std::string TomcatEnv::InheritedAppRoot() {
  std::lock_guard<std::mutex> g(gInheritedMutex);
  return gInheritedAppRoot.has_value() ? *gInheritedAppRoot : GetEnvStr("APP_ROOT");
}

std::string TomcatEnv::MasterLinkPath(const std::string& root) const {
  std::lock_guard<std::mutex> g(mutex_);
  // Example: master root "/m", root "/w", pid 4242 give "/m/vand/4242". An empty master root falls
  // back to the location, and a root equal to it needs no link.
  const std::string seen = masterRoot_.empty() ? location_ : masterRoot_;
  return seen.empty() || seen == root ? "" : OwnBasePath(seen);
}

void TomcatEnv::MarkBase(const std::string& base, const std::string& root) {
  // Whose base this is, for the master that removes it once this worker is gone.
  {
    std::ofstream token(base + "/" + kWorkerTokenFile, std::ios::trunc);
    token << WorkerToken(getpid()) << "\n";
    if (!token) {
      LogInfo("write worker token fail", MH_POS);
    }
  }
  // Where the master looks for it (its own APP_ROOT, or the location), when that is elsewhere:
  // a link to it.
  const std::string link = MasterLinkPath(root);
  // No link for a CATALINA_BASE that is not this pid's base under root.
  if (link.empty() || base != OwnBasePath(root)) {
    return;
  }
  // The directory part of the link, <seen>/vand.
  const std::string dir = link.substr(0, link.rfind('/'));
  struct stat st {};
  // An old symlink at the link path is removed first. Any other entry there makes symlink fail,
  // which is only logged.
  if (MkdirRecursive(dir.c_str(), kBaseDirMode) != 0 ||
      (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && unlink(link.c_str()) != 0) ||
      symlink(base.c_str(), link.c_str()) != 0) {
    LogInfo("link to CATALINA_BASE for the master fail", MH_POS);
    return;
  }
  std::lock_guard<std::mutex> g(mutex_);
  // Recorded only after the link exists, so CleanTomcatEnv never removes a link this instance did
  // not make.
  createdLink_ = link;
}

int32_t TomcatEnv::CleanTomcatEnv() {
  std::string base;
  std::string link;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // swap also clears the fields, so a second CleanTomcatEnv finds nothing and returns -1.
    base.swap(createdBase_);
    link.swap(createdLink_);
  }
  // The link is removed only while it still points at this base.
  if (!link.empty() && !base.empty() && LinkTarget(link) == base) {
    unlink(link.c_str());
  }
  if (base.empty()) {
    const std::string named = GetEnvStr("CATALINA_BASE");
    LogInfo(named.empty() ? "get env CATALINA_BASE fail" : "CATALINA_BASE not made by this worker, kept",
            MH_POS);
    return -1;
  }
  // The recorded base is removed even when CATALINA_BASE now names another path.
  if (GetEnvStr("CATALINA_BASE") != base) {
    LogInfo("CATALINA_BASE was reassigned, removing only the base made by this worker", MH_POS);
  }
  LogInfo("remove CATALINA_BASE", MH_POS);
  RemoveDir(base.c_str());
  return 0;
}

std::string TomcatEnv::CreatedBase() const {
  std::lock_guard<std::mutex> g(mutex_);
  return createdBase_;
}

}  // namespace modhost
