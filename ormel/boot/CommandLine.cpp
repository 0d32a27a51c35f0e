/*
 * Walks the words left to right over a copy of the defaults, overwriting logDir or prcn for each
 * recognized option, and returns early on help or with an error that ends with the usage text.
 */
#include "ormel/boot/CommandLine.h"

namespace ormel::boot {

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args, CommandLine cl,
                                     std::string_view usage) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    // Reading stops here, so in {"-PRCN=x", "rest", "-PRCN=y"} prcn stays "x"; a lone "-" also
    // counts as a non-option word.
    if (a.size() < 2 || a[0] != '-' || a == "--") break;
    a.erase(0, a[1] == '-' ? 2 : 1);
    std::string name = a, value;
    bool hasValue = false;
    if (auto eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      cl.help = true;
      return cl;
    }
    std::string* field = name == "log.dir" ? &cl.logDir : name == "PRCN" ? &cl.prcn : nullptr;
    if (!field) return Fail("flag provided but not defined: -" + name + "\n" + std::string(usage));
    if (!hasValue) {
      if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + name + "\n" + std::string(usage));
      value = args[++i];
    }
    *field = value;
  }
  return cl;
}

}  // namespace ormel::boot
