/*
 * Turns the local publication file into application configurations. ReadLocalAppConfig checks and
 * reads the file below the application root, and ParseApplicationYaml loads the text as a document
 * and hands it to the shared publication reader. GatewayReporter receives each defect and each
 * version the reader reports and turns them into the gateway's own log lines. Whether a defect
 * ends the parse is decided by the reader; a document that fails to load is logged and returned as
 * an error.
 */
#include "gateway/gateway/LocalAppConfig.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "gateway/core/Env.h"
#include "gateway/core/Log.h"
#include "viviriridi/pubfile/PubFile.h"

namespace gateway::app {

using viviriridi::api::AppConfigData;

namespace {

// The gateway's texts for the defects of the local file: type defects at Error; a key the format
// does not have and a module no request can reach at Warn, with the module and the file.
class GatewayReporter final : public pubfile::Reporter {
 public:
  // Each Defect case returns the log call. ModuleKeyUnknown and ModuleWithoutUrlPatterns are
  // warnings that name the module, version and file; every other case is an error carrying only
  // the location fields it needs.
  void OnDefect(pubfile::Defect defect, const pubfile::Where& at) override {
    using pubfile::Defect;
    auto log = core::Logger();
    switch (defect) {
      case Defect::ModuleKeyUnknown:
        return log->Warn("module key not known, ignored:", at.key, "module:", at.module,
                         "application:", at.app, "version:", at.version, "file:", kLocalAppFile);
      case Defect::ModuleWithoutUrlPatterns:
        return log->Warn("module without URL patterns, no request reaches it: module:", at.module,
                         "application:", at.app, "version:", at.version, "file:", kLocalAppFile);
      case Defect::AppNotMap:
        return log->Error("appConfigMap type error");
      case Defect::AppValueNotMap:
        return log->Error("appConfigVerMapInf type error", at.app);
      case Defect::VersionNotList:
        return log->Error("appConfigInf type error", at.app, at.version);
      case Defect::ItemNotMap:
        return log->Error("appVersionProps[idx] type error", at.item);
      case Defect::ItemKeyNotText:
        return log->Error("The key type is not string.");
      case Defect::DescriptionNotText:
        return log->Error("The mapData[strKey] type is not string.");
      case Defect::ModsNotMap:
        return log->Error("mapData[key] type error", "mods");
      case Defect::ModuleNameNotText:
        return log->Error("The modKey type is not string.");
      case Defect::ModuleNotMap:
        return log->Error("modsGenData[modKey] type error", at.module);
      case Defect::ModuleKeyNotText:
        return log->Error("The modPropKey type is not string.");
      case Defect::UrlPatternsNotList:
        return log->Error("modData[modPropKey] type error", at.key);
      case Defect::UrlPatternNotText:
        return log->Error("The urlpatterns item type is not string, module:", at.module);
      case Defect::FieldNotText:
        return log->Error("The modData[modPropKey] type is not string.", at.key);
      case Defect::DependenciesNotMap:
        return log->Error("modData[modPropKey] type error", at.key);
      case Defect::DependencyKeyNotText:
        return log->Error("The depGenKey type is not string.");
      case Defect::DependencyValueNotText:
        return log->Error("The modDependenciesGenData[depGenKey] type is not string.", at.key);
    }
  }
  // Logs the name and version of the configuration the reader passes in.
  void OnVersion(const AppConfigData& cfg) override {
    core::Logger()->InfoF("parse Application file for appName:%s version:%s", cfg.Name, cfg.Version);
  }
};

}  // namespace

ormel::Result<std::vector<AppConfigData>> ParseApplicationYaml(std::string_view text) {
  auto doc = pubfile::LoadDocument(text);
  if (!doc) {
    // The load failure is both logged here and returned, wrapped with "Failed to load
    // application.yaml", so the caller's error also names the file.
    core::Logger()->Error("Failed to load application.yaml", doc.error().Text());
    return ormel::Fail(ormel::Error(doc.error().Text()).Wrap("Failed to load application.yaml"));
  }
  // The reporter lives on this frame, and the reader only uses it during ReadApps.
  GatewayReporter reporter;
  return pubfile::ReadApps(pubfile::AppEntry(*doc), reporter);
}

std::string PublishedAppName(std::string_view fallback) {
  return pubfile::LowerCase(core::GetLowerAppName(fallback));
}

ormel::Result<std::vector<AppConfigData>> ReadLocalAppConfig(const std::string& appRoot) {
  auto log = core::Logger();
  const std::filesystem::path file = std::filesystem::path(appRoot) / kLocalAppFile;
  std::error_code ec;
  // Because the error_code overload is used, is_regular_file does not throw. A missing path, a
  // directory and a path that cannot be examined all end in the same "no application.yaml"
  // failure.
  if (!std::filesystem::is_regular_file(file, ec)) {
    log->Error("in local mode, there is no application.yaml in:", kLocalAppFile);
    return ormel::Fail("in local mode, there is no application.yaml in: " + std::string(kLocalAppFile));
  }
  // Read up to one byte past the bound: enough for the reader to refuse the file as too large.
  std::ifstream in(file, std::ios::binary);
  std::string text;
  // 64 KiB read buffer on the stack.
  char chunk[1 << 16];
  // The size is checked before each chunk, so the text can grow up to one chunk past
  // kMaxFileBytes. The last short read still has gcount above zero and is appended; the read after
  // it returns zero and ends the loop. For example, a 100000-byte file is read as 65536 and 34464
  // bytes, and the third read gives 0.
  while (in.is_open() && text.size() <= pubfile::kMaxFileBytes && in.read(chunk, sizeof chunk).gcount() > 0)
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
  // A short last read always sets eof and failbit, so only bad() marks a real read error here.
  if (!in.is_open() || in.bad()) {
    log->Error("Failed to load application.yaml", file.string());
    return ormel::Fail("Failed to load application.yaml: cannot read " + file.string());
  }
  // Rejecting an oversized text is left to the reader, which gets the over-long text.
  return ParseApplicationYaml(text);
}

}  // namespace gateway::app
