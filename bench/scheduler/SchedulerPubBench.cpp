// Publication benchmark of the real `scheduler` program: what a publication of C changed
// applications costs in stores of different sizes, and how long a "current-app-config" waits
// while it runs.
//   For each store size S: start the program (own temporary APP_ROOT, no deployment agent),
//   fill its store with S applications by publications of 10,000 applications each, then
//   publish C of them in a new version R times: the time of each "pubfiles" call, and the
//   longest and the median wait of "current-app-config" calls made one after another by another
//   thread during those publications (each call on a new connection).
// Usage: scheduler_pub_bench <scheduler binary> [sizes=10000,100000] [C=1000] [R=5]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/scheduler/BenchScheduler.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using schedbench::Call;

// A publication file of applications app<first> .. app<first+count-1> in one version.
void WriteApps(const std::string& path, int first, int count, const std::string& version) {
  std::ofstream out(path);
  out << "app:\n";
  for (int i = first; i < first + count; ++i)
    out << "  app" << i << ":\n    " << version
        << ":\n      - description: d\n        mods:\n          m:\n            urlpatterns: [/m" << i
        << "]\n            version: '1.0'\n            location: /opt/m\n            type: C_MODULE\n";
}

std::string Record(const std::string& base, const std::string& file) {
  return R"({"port":1,"basePath":")" + base + R"(","files":{")" + file + R"(":"1"}})";
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  std::vector<double> publications;  // ms each
  std::vector<double> queries;       // ms each, during the publications
  double fill = 0;                   // s
};

Figures Run(const std::string& bin, int size, int changed, int rounds) {
  schedbench::Scheduler scheduler(bin, "schpub", "warn");
  const int port = scheduler.Port();
  const std::string pub = scheduler.Root() + "/pub";
  Figures f;
  const auto fillStart = Clock::now();
  for (int first = 0; first < size; first += 10000) {
    const std::string file = "fill" + std::to_string(first) + ".yaml";
    WriteApps(pub + "/" + file, first, std::min(10000, size - first), "v1");
    auto r = Call(port, "POST", "/rest/scheduler/v1/pubfiles", Record(pub, file));
    if (r.first != 200) throw std::runtime_error("fill failed: " + std::to_string(r.first) + " " + r.second);
  }
  f.fill = Ms(Clock::now() - fillStart) / 1000;
  for (int round = 0; round < rounds; ++round) {
    const std::string file = "change" + std::to_string(round) + ".yaml";
    // The changed applications are spread over the store.
    WriteApps(pub + "/" + file, size / 2, changed, "v" + std::to_string(round + 2));
    std::atomic<bool> publishing{true};
    std::vector<double> waits;
    std::string failure;  // of the reader: told once it has ended
    std::thread reader([&] {
      for (int i = 0; publishing && failure.empty(); ++i) {
        const std::string app = "app" + std::to_string((i * 7919) % size);
        const auto t0 = Clock::now();
        try {
          auto r = Call(port, "GET", "/rest/scheduler/v1/current-app-config?appName=" + app);
          waits.push_back(Ms(Clock::now() - t0));
          if (r.first != 200 || r.second.find(app) == std::string::npos)
            failure = "query failed: " + r.second;
        } catch (const std::exception& e) {
          failure = std::string("query failed: ") + e.what();
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the reader is under way
    const auto t0 = Clock::now();
    auto r = Call(port, "POST", "/rest/scheduler/v1/pubfiles", Record(pub, file));
    f.publications.push_back(Ms(Clock::now() - t0));
    publishing = false;
    reader.join();
    if (!failure.empty()) throw std::runtime_error(failure);
    if (r.first != 200) throw std::runtime_error("publication failed: " + r.second);
    f.queries.insert(f.queries.end(), waits.begin(), waits.end());
  }
  return f;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <scheduler binary> [sizes=10000,100000] [changed=1000] [rounds=5]\n",
                 argv[0]);
    return 2;
  }
  const std::string bin = fs::absolute(argv[1]).string();
  std::vector<int> sizes;
  std::stringstream list(argc > 2 ? argv[2] : "10000,100000");
  for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::atoi(item.c_str()));
  const int changed = argc > 3 ? std::atoi(argv[3]) : 1000;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  try {
    for (int size : sizes) {
      const Figures f = Run(bin, size, changed, rounds);
      std::printf(
          "store %d applications (filled in %.1f s): publication of %d changed: median %.1f ms, max %.1f ms; "
          "current-app-config during it (%zu calls): median %.2f ms, max %.2f ms\n",
          size, f.fill, changed, Median(f.publications),
          *std::max_element(f.publications.begin(), f.publications.end()), f.queries.size(),
          Median(f.queries), f.queries.empty() ? 0.0 : *std::max_element(f.queries.begin(), f.queries.end()));
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
