/*
 * Implements module identity: ordering by name and then version, and equality on both fields, so
 * keys sort and match consistently in module tables.
 */
#include "modhost/common/ModuleKey.h"

#include "modhost/common/ModulePojo.h"

namespace modhost {

ModuleKey::ModuleKey(const std::string& name, const std::string& version) : name_(name), version_(version) {}

ModuleKey::ModuleKey(const ModulePojo& module) : name_(module.getName()), version_(module.getVersion()) {}

bool ModuleKey::operator<(const ModuleKey& other) const {
  // std::string compares as unsigned bytes (char_traits<char>::compare).
  const int byName = name_.compare(other.name_);
  if (byName != 0) {
    return byName < 0;
  }
  return version_.compare(other.version_) < 0;
}

bool ModuleKey::operator==(const ModuleKey& other) const {
  return name_ == other.name_ && version_ == other.version_;
}

}  // namespace modhost
