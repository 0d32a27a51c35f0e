#pragma once
// Identity of a module: name and version. Ordered by name, then version, each
// compared byte by byte (unsigned); the key of every module table.

#include <string>

namespace modhost {

class ModulePojo;

class ModuleKey {
 public:
  ModuleKey() = default;
  ModuleKey(const std::string& name, const std::string& version);
  explicit ModuleKey(const ModulePojo& module);
  virtual ~ModuleKey() = default;
  ModuleKey(const ModuleKey&) = default;
  ModuleKey& operator=(const ModuleKey&) = default;

  const std::string& getName() const { return name_; }
  const std::string& getVersion() const { return version_; }

  bool operator<(const ModuleKey& other) const;
  bool operator==(const ModuleKey& other) const;
  bool operator!=(const ModuleKey& other) const { return !(*this == other); }

 private:
  std::string name_;
  std::string version_;
};

}  // namespace modhost
