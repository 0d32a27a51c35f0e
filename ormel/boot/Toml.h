// A small TOML reader for the application property files: tables ([a.b]), dotted and quoted
// keys, strings (basic and literal), integers, floats, booleans and arrays of those on one line.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "ormel/boot/Boot.h"

namespace ormel::boot {

// Parses TOML text into dotted keys ("a.b.c"); the error names the line.
Status ParseToml(std::string_view text, std::map<std::string, PropertyValue>& out);
Status LoadToml(const std::string& path, std::map<std::string, PropertyValue>& out);

}  // namespace ormel::boot
