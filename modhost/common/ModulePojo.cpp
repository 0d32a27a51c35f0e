/*
 * Builds a module description and derives its library, lock and repository paths from location,
 * name and version; comparison looks only at name and version, ordering through ModuleKey.
 */
#include "modhost/common/ModulePojo.h"

#include "modhost/common/ModuleKey.h"

namespace modhost {

ModulePojo::ModulePojo(const std::string& name, const std::string& version, const std::string& location,
                       const std::string& type, const std::string& vmArgs)
    : name_(name), version_(version), type_(type), location_(location), vmArgs_(vmArgs) {}

std::string ModulePojo::getLibDir() const { return location_ + "/vand/lib/"; }

// Example: location "/m" and name "x" give "/m/libx.so".
std::string ModulePojo::getLibPath() const { return location_ + "/lib" + name_ + ".so"; }

std::string ModulePojo::getNameVersion() const { return name_ + "@" + version_; }

std::string ModulePojo::getLockFile() const { return name_ + "@" + version_ + ".lock"; }

std::string ModulePojo::getRepositoryPath() const {
  return location_ + "/vand/repository/" + name_ + "@" + version_;
}

bool ModulePojo::operator==(const ModulePojo& other) const {
  return name_ == other.name_ && version_ == other.version_;
}

// Ordering reuses ModuleKey's byte-wise comparison, so both types sort modules identically.
bool ModulePojo::operator<(const ModulePojo& other) const { return ModuleKey(*this) < ModuleKey(other); }

}  // namespace modhost
