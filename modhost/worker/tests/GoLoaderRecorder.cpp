// A loader library for the tests of GoModuleMgt: records every call with the
// bytes and lengths it received and answers with results the test sets.
// Each text is declared here as its two members (pointer, then length) in
// separate parameters, so a caller that does not pass {p, n} records by
// value in two consecutive integer positions records garbage.
#include <cstdint>
#include <mutex>
#include <string>

namespace {
std::mutex gMu;
std::string gCalls;
int64_t gResult = 0;
int64_t gCount = 0;

std::string Arg(const char* p, int64_t n) {
  return std::string(p, static_cast<size_t>(n)) + "/" + std::to_string(n);
}

int64_t Record(const std::string& call) {
  std::lock_guard<std::mutex> g(gMu);
  gCalls += call + "\n";
  return gResult;
}
}  // namespace

extern "C" {
int64_t Start(const char* p, int64_t n) { return Record("Start " + Arg(p, n)); }
int64_t LoadModule(const char* np, int64_t nn, const char* vp, int64_t vn, const char* lp, int64_t ln) {
  return Record("LoadModule " + Arg(np, nn) + " " + Arg(vp, vn) + " " + Arg(lp, ln));
}
int64_t UnloadModule(const char* p, int64_t n) { return Record("UnloadModule " + Arg(p, n)); }
int64_t GetLoadedModuleNum() {
  std::lock_guard<std::mutex> g(gMu);
  return gCount;
}
int64_t Stop() { return Record("Stop"); }

// For the test.
const char* RecorderTakeCalls() {
  static std::string taken;
  std::lock_guard<std::mutex> g(gMu);
  taken.swap(gCalls);
  gCalls.clear();
  return taken.c_str();
}
void RecorderSetResult(int64_t result) {
  std::lock_guard<std::mutex> g(gMu);
  gResult = result;
}
void RecorderSetCount(int64_t count) {
  std::lock_guard<std::mutex> g(gMu);
  gCount = count;
}
}
