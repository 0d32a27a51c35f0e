#pragma once
// Command lines of the inner socket, master to worker:
//   <word>#<name>|<version>|<location>|<type>|<vmArgs>\n
// Nothing is escaped, so a module whose fields hold CR, LF, "#" or "|" cannot
// travel: it is refused (logged at Error), and the builders give "".

#include <list>
#include <string>
#include <vector>

#include "modhost/common/ModulePojo.h"
#include "modhost/common/PipeCmdPojo.h"

namespace modhost {

// Longest command line (with its line feed) the inner socket carries.
constexpr size_t kMaxInnerLine = 10239;

// 0 when name, version, location, type and vmArgs can be carried on the inner
// socket; EINVAL (logged with the module and field) when one holds CR, LF,
// "#" or "|"; EMSGSIZE (logged) when a command line of the module would be
// longer than kMaxInnerLine.
int CheckInnerLineFields(const ModulePojo& module);
// True when text holds none of CR, LF, "#", "|".
bool IsInnerLineSafe(const std::string& text);

// The command line of cmd for module; "" when the word or a field is refused.
std::string BuildCmd(const std::string& cmd, const ModulePojo& module);
std::string BuildAddModuleCmd(const ModulePojo& module);
std::string BuildDeleteModuleCmd(const ModulePojo& module);
std::string BuildModifyModuleCmd(const ModulePojo& module);
std::string BuildAgeingModuleCmd(const ModulePojo& module);

// Appends one command per command line of text. A line that does not split
// into exactly two pieces at "#" is logged ("parse failed: ") and skipped; a
// line with fewer than four fields stops the reading with -1 (commands of
// earlier lines stay). 0 otherwise.
int parse(const std::string& text, std::list<PipeCmdPojo>& commands);
int parse(const std::string& text, std::vector<PipeCmdPojo>& commands);

}  // namespace modhost
