/*
 * Keeps one process-wide component registry and one property store, loads configuration files into
 * that store, wires the components, and runs their start listeners. It then blocks until a stop
 * request arrives and runs the stop listeners in reverse. A property is looked up first among
 * values set in code, then in the environment, then among values merged from files. Stop requests
 * use a self-pipe: the signal handler and Shutdown write a byte, and WaitStop polls the read end.
 * The pipe must exist before handlers are installed, and ResetForTests drains it so a leftover
 * byte cannot end the next run at once.
 */
#include "ormel/boot/Boot.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ormel/boot/Toml.h"

namespace ormel::boot {

// ---- registry ----------------------------------------------------------------------------

namespace detail {
Registry& GetRegistry() {
  static Registry* r = new Registry();  // never destroyed: components may be used at exit
  return *r;
}

// A null name matches any name; each bean whose As(t) is non-null is returned, in registration
// order, copied while the lock is held.
std::vector<std::shared_ptr<void>> Find(std::type_index t, const std::string* name) {
  auto& r = GetRegistry();
  std::lock_guard lk(r.mu);
  std::vector<std::shared_ptr<void>> out;
  for (auto& b : r.beans) {
    if (name && b->GetName() != *name) continue;
    if (auto p = b->As(t)) out.push_back(std::move(p));
  }
  return out;
}
}  // namespace detail

// ---- properties --------------------------------------------------------------------------

namespace {

struct Properties {
  std::mutex mu;
  std::map<std::string, PropertyValue> set;    // SetProperty
  std::map<std::string, PropertyValue> files;  // configuration files
};
Properties& Props() {
  static Properties* p = new Properties();
  return *p;
}

// For example, "  a b \t" becomes "a b"; an all-space string becomes empty.
std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The key ends at the first '=' or ':', so "a:b=c" gives key "a" and value "b=c". A repeated key
// keeps its last value. The first bad line fails with path and line number; the caller then
// discards the partial map.
Status LoadProperties(const std::string& path, std::map<std::string, PropertyValue>& out) {
  std::ifstream in(path);
  if (!in) return Fail("read " + path + ": " + std::strerror(errno));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#' || t[0] == '!') continue;
    std::size_t sep = t.find_first_of("=:");
    if (sep == std::string::npos) return Fail(path + ":" + std::to_string(n) + ": expected key=value");
    std::string key = Trim(std::string_view(t).substr(0, sep));
    if (key.empty()) return Fail(path + ":" + std::to_string(n) + ": empty key");
    out[key] = Trim(std::string_view(t).substr(sep + 1));
  }
  return Ok();
}

// Nested keys are joined with dots and sequence items get [i]. For example, server: {ports: [80,
// 81]} gives server.ports[0]="80", server.ports[1]="81", and server.ports as the list {"80","81"}.
// A sequence holding a map gets only the indexed keys, and a scalar at the root (empty prefix) is
// dropped.
void FlattenYaml(const YAML::Node& n, const std::string& prefix, std::map<std::string, PropertyValue>& out) {
  if (n.IsMap()) {
    for (const auto& kv : n) {
      std::string k = kv.first.as<std::string>();
      FlattenYaml(kv.second, prefix.empty() ? k : prefix + "." + k, out);
    }
  } else if (n.IsSequence()) {
    std::vector<std::string> list;
    bool scalars = true;
    for (std::size_t i = 0; i < n.size(); ++i) {
      FlattenYaml(n[i], prefix + "[" + std::to_string(i) + "]", out);
      if (n[i].IsScalar())
        list.push_back(n[i].as<std::string>());
      else
        scalars = false;
    }
    if (scalars && !prefix.empty()) out[prefix] = list;
  } else if (n.IsScalar() && !prefix.empty()) {
    out[prefix] = n.as<std::string>();
  } else if (n.IsNull() && !prefix.empty()) {
    out[prefix] = std::string();
  }
}

// yaml-cpp reports bad files and failed conversions by throwing, so they become a Fail here.
Status LoadYaml(const std::string& path, std::map<std::string, PropertyValue>& out) {
  try {
    YAML::Node root = YAML::LoadFile(path);
    FlattenYaml(root, "", out);
  } catch (const std::exception& e) {
    return Fail("read " + path + ": " + e.what());
  }
  return Ok();
}

}  // namespace

// Doubles use the stream's default precision of six digits (3.14159265 gives "3.14159"). Lists are
// joined by commas without spaces.
std::string ToText(const PropertyValue& v) {
  struct V {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      std::ostringstream os;
      os << d;
      return os.str();
    }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const std::vector<std::string>& l) const {
      std::string s;
      for (std::size_t i = 0; i < l.size(); ++i) s += (i ? "," : "") + l[i];
      return s;
    }
  };
  return std::visit(V{}, v);
}

// The lock is dropped around getenv. A key set in code therefore shadows an environment variable
// of the same name, which in turn shadows a file value.
std::optional<PropertyValue> GetProperty(const std::string& key) {
  auto& p = Props();
  {
    std::lock_guard lk(p.mu);
    if (auto it = p.set.find(key); it != p.set.end()) return it->second;
  }
  if (const char* env = std::getenv(key.c_str())) return PropertyValue(std::string(env));
  std::lock_guard lk(p.mu);
  if (auto it = p.files.find(key); it != p.files.end()) return it->second;
  return std::nullopt;
}

std::string GetStringProperty(const std::string& key) {
  auto v = GetProperty(key);
  return v ? ToText(*v) : std::string();
}

void SetProperty(const std::string& key, PropertyValue value) {
  auto& p = Props();
  std::lock_guard lk(p.mu);
  p.set[key] = std::move(value);
}

// Files are read in the order properties, yaml, toml, and a later file overrides the same key. Any
// load failure returns before anything reaches Props, so one directory is applied whole or not at
// all. Keys from earlier directories survive unless overwritten.
Status LoadPropertyFiles(const std::string& dir) {
  std::map<std::string, PropertyValue> merged;
  struct Kind {
    const char* name;
    Status (*load)(const std::string&, std::map<std::string, PropertyValue>&);
  } kinds[] = {{"application.properties", LoadProperties},
               {"application.yaml", LoadYaml},
               {"application.toml", LoadToml}};
  for (const auto& k : kinds) {
    std::string path = (std::filesystem::path(dir) / k.name).string();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    std::map<std::string, PropertyValue> one;
    if (auto st = k.load(path, one); !st) return st;
    for (auto& [key, v] : one) merged[key] = std::move(v);
  }
  auto& p = Props();
  std::lock_guard lk(p.mu);
  for (auto& [key, v] : merged) p.files[key] = std::move(v);
  return Ok();
}

Status ConvertProperty(const PropertyValue& v, std::string& out) {
  out = ToText(v);
  return Ok();
}

// Doubles go through ToText: 1.0 prints "1" and becomes true, while 0.5 fails. A list prints as
// "a,b" and fails. out is assigned only on success.
Status ConvertProperty(const PropertyValue& v, bool& out) {
  if (auto b = std::get_if<bool>(&v)) return out = *b, Ok();
  if (auto i = std::get_if<std::int64_t>(&v)) return out = *i != 0, Ok();
  std::string t = Lower(Trim(ToText(v)));
  if (t == "true" || t == "1" || t == "yes" || t == "on") return out = true, Ok();
  if (t == "false" || t == "0" || t == "no" || t == "off") return out = false, Ok();
  return Fail("not a boolean");
}

// Doubles are truncated toward zero (2.9 gives 2, -2.9 gives -2). The 9.2e18 bound keeps the cast
// inside int64. Strings are read in base 10 after trimming: " -12 " is accepted, "12abc" fails.
Status ConvertProperty(const PropertyValue& v, std::int64_t& out) {
  if (auto i = std::get_if<std::int64_t>(&v)) return out = *i, Ok();
  if (auto d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d) || std::fabs(*d) > 9.2e18) return Fail("not an integer");
    return out = static_cast<std::int64_t>(std::trunc(*d)), Ok();
  }
  if (std::holds_alternative<bool>(v) || std::holds_alternative<std::vector<std::string>>(v))
    return Fail("not an integer");
  std::string t = Trim(std::get<std::string>(v));
  if (t.empty()) return Fail("not an integer");
  errno = 0;
  char* end = nullptr;
  long long x = std::strtoll(t.c_str(), &end, 10);
  if (errno == ERANGE) return Fail("integer out of range");
  if (*end != '\0') return Fail("not an integer");
  out = x;
  return Ok();
}

// Strings accept whatever strtod takes, such as "1e3" giving 1000. Bools and lists fail.
Status ConvertProperty(const PropertyValue& v, double& out) {
  if (auto d = std::get_if<double>(&v)) return out = *d, Ok();
  if (auto i = std::get_if<std::int64_t>(&v)) return out = static_cast<double>(*i), Ok();
  if (!std::holds_alternative<std::string>(v)) return Fail("not a number");
  std::string t = Trim(std::get<std::string>(v));
  char* end = nullptr;
  errno = 0;
  double x = std::strtod(t.c_str(), &end);
  if (t.empty() || *end != '\0' || errno == ERANGE) return Fail("not a number");
  out = x;
  return Ok();
}

// Non-list values are split at commas with items trimmed and empty items dropped: "a, ,b," gives
// {"a","b"}, and an empty string gives an empty list. The b <= size bound lets the text after the
// last comma be read.
Status ConvertProperty(const PropertyValue& v, std::vector<std::string>& out) {
  if (auto l = std::get_if<std::vector<std::string>>(&v)) return out = *l, Ok();
  out.clear();
  std::string t = ToText(v);
  std::size_t b = 0;
  while (b <= t.size()) {
    std::size_t e = t.find(',', b);
    if (e == std::string::npos) e = t.size();
    std::string item = Trim(std::string_view(t).substr(b, e - b));
    if (!item.empty()) out.push_back(item);
    b = e + 1;
  }
  return Ok();
}

// ---- stop signal -------------------------------------------------------------------------

namespace {
int g_stopPipe[2] = {-1, -1};
std::atomic<bool> g_running{false};
std::mutex g_runMu;

// Only write is used here, with errno saved and restored around it. Because the pipe is
// non-blocking, a full pipe drops the byte instead of blocking the handler; any number of bytes
// means one stop.
void OnStopSignal(int) {
  int saved = errno;
  if (g_stopPipe[1] >= 0) {
    char c = 1;
    (void)!::write(g_stopPipe[1], &c, 1);
  }
  errno = saved;
}

// The pipe is made once. O_NONBLOCK keeps both the handler's write and the drain loops from
// blocking; O_CLOEXEC keeps the descriptors out of exec'd programs.
Status EnsureStopPipe() {
  if (g_stopPipe[0] >= 0) return Ok();
  if (::pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return Fail(std::string("pipe: ") + std::strerror(errno));
  return Ok();
}

void InstallHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART lets system calls interrupted in other threads resume. SIGPIPE is ignored, so
  // writing to a closed socket returns an error instead of ending the process.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, nullptr);
}

// poll waits with no timeout and retries on EINTR. Any other result ends the wait after all queued
// bytes are drained, so several signals count as a single stop.
void WaitStop() {
  for (;;) {
    pollfd pfd{g_stopPipe[0], POLLIN, 0};
    int r = ::poll(&pfd, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    char buf[64];
    while (::read(g_stopPipe[0], buf, sizeof buf) > 0) {
    }
    return;
  }
}

void Print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
}  // namespace

// g_runMu keeps this and RunApplication from creating the pipe twice. Called before a run, the
// byte stays queued and that run stops right after its start listeners.
void Shutdown() {
  std::lock_guard lk(g_runMu);
  if (EnsureStopPipe()) OnStopSignal(0);
}

bool Running() { return g_running.load(); }

Status RunApplication(const std::vector<std::string>& configDirs) {
  {
    std::lock_guard lk(g_runMu);
    if (auto st = EnsureStopPipe(); !st) return st;
  }
  InstallHandlers();
  for (const auto& dir : configDirs)
    if (auto st = LoadPropertyFiles(dir); !st) return st;

  // strict stays true when the property is absent or not a boolean, because ConvertProperty only
  // assigns on success.
  bool strict = true;
  if (auto v = GetProperty(kStrictProperty)) (void)ConvertProperty(*v, strict);

  // Wire every component.
  std::vector<BeanDefinition*> defs;
  {
    // The definitions are copied so that wire callbacks run without r.mu held; Find takes that
    // same non-recursive mutex.
    auto& r = detail::GetRegistry();
    std::lock_guard lk(r.mu);
    for (auto& b : r.beans) defs.push_back(b.get());
  }
  ApplicationContext ctx;
  std::vector<std::string> problems;
  for (auto* d : defs) {
    if (!d->wire) continue;
    Binder b(ctx);
    d->wire(b);
    // Missing components are always fatal. Binding errors are fatal only when strict; otherwise
    // they are printed and the default is used.
    for (const auto& m : b.Missing())
      problems.push_back("component " + d->TypeName() + " needs a component " + m);
    for (const auto& e : b.Errors()) {
      if (strict)
        problems.push_back(e);
      else
        Print("boot: " + e + "; the default is used");
    }
  }
  if (!problems.empty()) {
    std::string text = "application start failed:";
    for (auto& p : problems) text += " " + p + ";";
    // pop_back removes the final ';', giving for example "application start failed: a; b".
    text.pop_back();
    return Fail(text);
  }

  // Start events, in registration order; a failure stops those started, in reverse.
  std::vector<std::shared_ptr<LifecycleListener>> listeners = GetBeans<LifecycleListener>();
  // started counts the listeners whose start succeeded. For example, with three listeners where
  // the second fails, started is 1 and only the first is stopped.
  std::size_t started = 0;
  Status result = Ok();
  for (; started < listeners.size(); ++started) {
    if (auto st = listeners[started]->OnStartApplication(ctx); !st) {
      result = st;
      break;
    }
  }
  if (result) {
    g_running = true;
    WaitStop();
    g_running = false;
  }
  // The i-- > 0 form counts down from started-1 to 0 without unsigned underflow.
  for (std::size_t i = started; i-- > 0;) listeners[i]->OnStopApplication(ctx);
  return result;
}

// Clears beans and both property maps, and drains the stop pipe so a stale byte cannot end the
// next RunApplication. The pipe and the handlers stay in place.
void ResetForTests() {
  auto& r = detail::GetRegistry();
  {
    std::lock_guard lk(r.mu);
    r.beans.clear();
  }
  auto& p = Props();
  std::lock_guard lk(p.mu);
  p.set.clear();
  p.files.clear();
  if (g_stopPipe[0] >= 0) {
    char buf[64];
    while (::read(g_stopPipe[0], buf, sizeof buf) > 0) {
    }
  }
}

}  // namespace ormel::boot
