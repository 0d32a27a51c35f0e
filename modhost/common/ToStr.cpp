/*
 * The non-template overloads of ToStr, which overload resolution prefers over the template for C
 * texts, std::string and bool.
 */
#include "modhost/common/ToStr.h"

namespace modhost {

std::string ToStr(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// A char* would match the template exactly, so this overload sends it to the null check instead.
std::string ToStr(char* s) { return ToStr(static_cast<const char*>(s)); }

std::string ToStr(const std::string& s) { return s; }

std::string ToStr(bool v) { return v ? "true" : "false"; }

}  // namespace modhost
