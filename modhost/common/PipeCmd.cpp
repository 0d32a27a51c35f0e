/*
 * Builds and reads the command lines that the master sends a worker. Every builder goes through
 * BuildCmd, which refuses a command word or module field holding a byte the line uses as a
 * separator, and a module whose longest possible line would exceed kMaxInnerLine. On refusal it
 * returns an empty text, so nothing is sent that parse would split differently. parse undoes the
 * format: it splits lines at line feeds, the word at '#', and the fields at '|'.
 */
#include "modhost/common/PipeCmd.h"

#include <cerrno>
#include <cstring>

#include "modhost/common/CommonUtil.h"
#include "modhost/common/Log.h"

namespace modhost {

bool IsInnerLineSafe(const std::string& text) { return text.find_first_of("\r\n#|") == std::string::npos; }

int CheckInnerLineFields(const ModulePojo& module) {
  const std::pair<const char*, std::string> fields[] = {
      {"name", module.getName()}, {"version", module.getVersion()}, {"location", module.getLocation()},
      {"type", module.getType()}, {"vmArgs", module.getVmArgs()},
  };
  // Only the first unsafe field, in the order name, version, location, type, vmArgs, is logged.
  for (const auto& [field, value] : fields) {
    if (!IsInnerLineSafe(value)) {
      LogError(EINVAL,
               std::string("module refused, its ") + field +
                   " holds CR, LF, '#' or '|', module:" + module.getName() + "@" + module.getVersion(),
               MH_POS);
      return EINVAL;
    }
  }
  // The longest command word ("deleteModule", "modifyModule",
  // "ageingModule"), "#", the fields with their four "|", the line feed.
  const size_t line = std::strlen("modifyModule#") + module.getName().size() + module.getVersion().size() +
                      module.getLocation().size() + module.getType().size() + module.getVmArgs().size() + 4 +
                      1;
  // Example: name "m", version "1", location "/x", type "c" and an empty vmArgs give 13 + 1 + 1 +
  // 2 + 1 + 0 + 4 + 1 = 23 bytes. The count uses a longest word, so the verdict holds for every
  // builder.
  if (line > kMaxInnerLine) {
    LogError(EMSGSIZE,
             "module refused, its command line of " + std::to_string(line) + " bytes is longer than " +
                 std::to_string(kMaxInnerLine) + ", module:" + module.getName() + "@" + module.getVersion(),
             MH_POS);
    return EMSGSIZE;
  }
  return 0;
}

std::string BuildCmd(const std::string& cmd, const ModulePojo& module) {
  // A word holding '#' or a line feed would move the places where parse splits the line.
  if (cmd.empty() || !IsInnerLineSafe(cmd)) {
    LogError(EINVAL, "command word refused:" + cmd, MH_POS);
    return std::string();
  }
  if (CheckInnerLineFields(module) != 0) {
    return std::string();
  }
  return cmd + "#" + module.getName() + "|" + module.getVersion() + "|" + module.getLocation() + "|" +
         module.getType() + "|" + module.getVmArgs() + "\n";
}

std::string BuildAddModuleCmd(const ModulePojo& module) { return BuildCmd("addModule", module); }

std::string BuildDeleteModuleCmd(const ModulePojo& module) { return BuildCmd("deleteModule", module); }

std::string BuildModifyModuleCmd(const ModulePojo& module) { return BuildCmd("modifyModule", module); }

std::string BuildAgeingModuleCmd(const ModulePojo& module) { return BuildCmd("ageingModule", module); }

namespace {

template <typename Container>
int ParseInto(const std::string& text, Container& commands) {
  std::vector<std::string> lines;
  Split(text, lines, '\n');
  for (const std::string& line : lines) {
    std::vector<std::string> pieces;
    Split(line, pieces, '#');
    // A line with no '#' or with more than one is only skipped, while a short field list below
    // ends the whole reading.
    if (pieces.size() != 2) {
      LogInfo("parse failed: " + line, MH_POS_AS("parse"));
      continue;
    }
    std::vector<std::string> fields;
    Split(pieces[1], fields, '|');
    if (fields.size() < 4) {
      LogInfo("[switchAction] parse fail:" + pieces[1], MH_POS_AS("parse"));
      return -1;
    }
    // Four fields give an empty vmArgs, and fields after the fifth are ignored.
    const std::string vmArgs = fields.size() >= 5 ? fields[4] : std::string();
    commands.push_back(
        PipeCmdPojo(pieces[0], ModulePojo(fields[0], fields[1], fields[2], fields[3], vmArgs)));
  }
  return 0;
}

}  // namespace

int parse(const std::string& text, std::list<PipeCmdPojo>& commands) { return ParseInto(text, commands); }

int parse(const std::string& text, std::vector<PipeCmdPojo>& commands) { return ParseInto(text, commands); }

}  // namespace modhost
