#pragma once
// The container's description of one module.

#include <cstdint>
#include <list>
#include <map>
#include <string>

namespace modhost {

class ModulePojo {
 public:
  static constexpr uint32_t kStatusInitial = 4;
  static constexpr uint32_t kStatusAgeing = 5;

  ModulePojo() = default;
  // Note the order: location before type.
  ModulePojo(const std::string& name, const std::string& version, const std::string& location,
             const std::string& type, const std::string& vmArgs);
  ModulePojo(const ModulePojo&) = default;
  ModulePojo& operator=(const ModulePojo&) = default;
  virtual ~ModulePojo() = default;

  std::string getName() const { return name_; }
  std::string getVersion() const { return version_; }
  std::string getLocation() const { return location_; }
  std::string getType() const { return type_; }
  const std::string& getVmArgs() const { return vmArgs_; }
  std::string& getVmArgs() { return vmArgs_; }
  const uint32_t& getStatus() const { return status_; }
  uint32_t& getStatus() { return status_; }

  void setName(const std::string& v) { name_ = v; }
  void setVersion(const std::string& v) { version_ = v; }
  void setLocation(const std::string& v) { location_ = v; }
  void setType(const std::string& v) { type_ = v; }
  void setVmArgs(const std::string& v) { vmArgs_ = v; }
  void setStatus(const uint32_t& v) { status_ = v; }

  // location + "/vand/lib/"
  std::string getLibDir() const;
  // location + "/lib" + name + ".so"
  std::string getLibPath() const;
  // name + "@" + version
  std::string getNameVersion() const;
  // name + "@" + version + ".lock"
  std::string getLockFile() const;
  // location + "/vand/repository/" + name + "@" + version
  std::string getRepositoryPath() const;

  // Same name and version.
  bool operator==(const ModulePojo& other) const;
  bool operator!=(const ModulePojo& other) const { return !(*this == other); }
  // By name, then version, like ModuleKey.
  bool operator<(const ModulePojo& other) const;

 private:
  std::string name_;
  std::string version_;
  std::string type_;
  std::string location_;
  std::string vmArgs_;
  std::list<std::string> list_;             // declared; unused
  std::map<std::string, std::string> map_;  // declared; unused
  uint32_t status_ = kStatusInitial;
};

}  // namespace modhost
