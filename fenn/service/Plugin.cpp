/*
 * Loads a plug-in and resolves its symbols. Open binds every symbol at load time and accepts the
 * library only when its exported tag matches the service's own byte for byte. A refused library is
 * closed again when its Plugin is dropped, because the destructor unloads unless KeepLoaded was
 * called.
 */
#include "fenn/service/Plugin.h"

#include <dlfcn.h>

#include <cstring>

#include "fenn/service/PluginAbi.h"

namespace fennservice {

namespace {
std::string NotFound(const std::string& name, const std::string& path) {
  return "plugin: symbol " + name + " not found in plugin " + path;
}
}  // namespace

Plugin::~Plugin() {
  if (handle_ && !keep_) dlclose(handle_);
}

ormel::Result<std::shared_ptr<Plugin>> Plugin::Open(const std::string& path) {
  // Clears any stale loader error so that the text read on failure belongs to this dlopen.
  dlerror();
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = dlerror();
    return ormel::Fail(e ? e : ("cannot open plugin " + path));
  }
  std::shared_ptr<Plugin> p(new Plugin(h, path));
  auto tag = p->Lookup(fennplugin::kAbiTagSymbol);
  if (!tag) return tl::unexpected(tag.error());
  // The symbol is a NUL-terminated array; read at most the length of our own tag plus one.
  const char* t = static_cast<const char*>(*tag);
  const std::size_t n = std::strlen(fennplugin::kAbiTag);
  if (strnlen(t, n + 1) != n || std::memcmp(t, fennplugin::kAbiTag, n) != 0)
    return ormel::Fail("plugin: " + path + " has ABI tag \"" + std::string(t, strnlen(t, 200)) +
                       "\", expected \"" + fennplugin::kAbiTag + "\"");
  return p;
}

ormel::Result<void*> Plugin::Lookup(const std::string& name) const {
  // The error is cleared first and read afterwards, so a failure reported by the loader refuses
  // the lookup just like an absent symbol.
  dlerror();
  void* s = dlsym(handle_, name.c_str());
  if (!s || dlerror() != nullptr) return ormel::Fail(NotFound(name, path_));
  return s;
}

}  // namespace fennservice
