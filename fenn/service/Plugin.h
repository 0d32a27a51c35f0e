// A loaded plug-in: dlopen with RTLD_NOW | RTLD_LOCAL, the ABI tag checked before anything else,
// then symbols looked up by name.
#pragma once

#include <memory>
#include <string>

#include "ormel/result/Result.h"

namespace fennservice {

class Plugin {
 public:
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // Opens the library and checks its ABI tag. Errors: the loader's text; "plugin: symbol
  // FennPluginAbiTag not found in plugin <path>"; "plugin: <path> has ABI tag "<x>", expected
  // "<y>"". A refused library is closed again.
  static ormel::Result<std::shared_ptr<Plugin>> Open(const std::string& path);

  // The address of `name`; error "plugin: symbol <name> not found in plugin <path>".
  ormel::Result<void*> Lookup(const std::string& name) const;
  template <typename Fn>
  ormel::Result<Fn> Function(const std::string& name) const {
    auto p = Lookup(name);
    if (!p) return tl::unexpected(p.error());
    return reinterpret_cast<Fn>(*p);
  }

  const std::string& Path() const { return path_; }
  // Keeps the library loaded after this object is gone (objects made by it live on).
  void KeepLoaded() { keep_ = true; }

 private:
  Plugin(void* h, std::string path) : handle_(h), path_(std::move(path)) {}
  void* handle_;
  std::string path_;
  bool keep_ = false;
};

}  // namespace fennservice
