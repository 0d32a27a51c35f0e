#include "scheduler/scheduler/Upload.h"

#include <cstdio>
#include <vector>

#include "ormel/httpclient/HttpClient.h"
#include "ormel/multipart/Multipart.h"
#include "ormel/ssl/sslauth/SslAuth.h"
#include "scheduler/commonutil/CommonUtil.h"
#include "viviriridi/api/JoinIRUrl.h"

namespace scheduler {

namespace {
void PrintLine(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string StatusLine(long status) {
  const char* reason = status == 200   ? "OK"
                       : status == 201 ? "Created"
                       : status == 400 ? "Bad Request"
                       : status == 403 ? "Forbidden"
                       : status == 404 ? "Not Found"
                       : status == 500 ? "Internal Server Error"
                       : status == 502 ? "Bad Gateway"
                                       : "";
  return std::to_string(status) + (*reason ? std::string(" ") + reason : "");
}
}  // namespace

std::pair<std::string, std::string> DModelLibAppAndVersion(const std::string& base) {
  const std::vector<std::string_view> parts = commonutil::Split(base, '-');
  if (parts.size() != 3) return {"", "v1.0.0"};
  std::string ver(parts[2]);
  if (const std::size_t dot = ver.rfind('.'); dot != std::string::npos) ver.erase(dot);
  if (!ver.empty() && ver[0] == 'v') ver.erase(0, 1);
  return {std::string(parts[1]), "v" + ver};
}

ormel::Status uploadDModelLib(const pub::PubModel& m, const pub::PathRule& rule,
                              std::chrono::milliseconds timeout) {
  auto log = commonutil::Logger();
  std::vector<std::string> failures;
  for (const auto& [key, value] : m.Files) {
    const std::string joined = pub::JoinPath(m.BasePath, key);
    const std::string base = joined.substr(joined.rfind('/') + 1);
    if (value.empty() || base.rfind("DModelLib", 0) != 0) continue;
    auto path = rule.Join(m.BasePath, key);
    if (!path) {
      log->Error(path.error());
      failures.push_back(path.error().Text());
      continue;
    }
    const auto [app, ver] = DModelLibAppAndVersion(base);
    PrintLine(base + " " + app + " " + ver);
    ormel::multipart::Writer form;
    if (auto st = form.WriteFileFromPath("files", base, *path); !st) {
      log->ErrorF("Failed to open the file. file name: %s", base);
      failures.push_back("Failed to open the file. file name: " + base + ": " + st.error().Text());
      continue;
    }
    form.Close();
    const bool tls = ormel::sslauth::ClientTlsConfig() != nullptr;
    const std::string url = viviriridi::api::JoinIRUrl("/dapo/pubschema", tls) +
                            "?appname=" + pub::QueryValue(app) + "&appver=" + pub::QueryValue(ver);
    PrintLine(url);
    ormel::httpclient::Options opt;
    opt.timeout = timeout;
    ormel::httpclient::Client client(opt);
    auto res = client.PostMultipart(url, form);
    if (!res) {
      PrintLine(res.error().Text());
      log->Error("Failed to upload DModel lib", base, res.error());
      failures.push_back("upload of " + base + ": " + res.error().Text());
      continue;
    }
    PrintLine(StatusLine(res->status));
    if (res->status < 200 || res->status > 299) {
      log->Error("Failed to upload DModel lib", base, "status", std::to_string(res->status), res->body);
      failures.push_back("upload of " + base + ": data service answered " + std::to_string(res->status) +
                         " " + res->body);
    } else {
      log->Info("DModel lib uploaded", base, "appname", app, "appver", ver);
    }
  }
  if (failures.empty()) return ormel::Ok();
  std::string text;
  for (const auto& f : failures) text += (text.empty() ? "" : "; ") + f;
  return ormel::Fail(text);
}

}  // namespace scheduler
