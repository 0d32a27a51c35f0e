// The text of one line, byte for byte: local time with zero-padded milliseconds, level, the
// caller's last directory and file with its line number, the message.
#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

#include <chrono>
#include <ctime>
#include <string>

#include "ormel/ulog/LogCore.h"

namespace {

using namespace ormel::ulog;

std::string LocalSecond(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

std::string Format(std::chrono::system_clock::time_point at, const char* file, int line, Level level,
                   std::string_view message) {
  spdlog::details::log_msg msg(at, spdlog::source_loc{file, line, "f"}, "a", core::ToSpd(level), message);
  spdlog::memory_buf_t out;
  core::FormatLine(msg, out);
  return std::string(out.data(), out.size());
}

TEST(LineFormatTest, EveryFieldOfALine) {
  const std::time_t second = 1781234567;  // a second in 2026
  struct Case {
    int ms;
    const char* file;
    int line;
    Level level;
    const char* message;
    std::string want;  // after the second's text
  };
  const Case cases[] = {
      {0, "/src/gateway/core/Gateway.cpp", 329, Level::Info, "putConsumerReq begin",
       ".000\tINFO\tcore/Gateway.cpp:329\tputConsumerReq begin\n"},
      {5, "/src/gateway/core/Gateway.cpp", 7, Level::Warn, "", ".005\tWARN\tcore/Gateway.cpp:7\t\n"},
      {45, "Gateway.cpp", 12345, Level::Error, "a\tb", ".045\tERROR\tGateway.cpp:12345\ta\tb\n"},
      {999, "/x.cpp", 0, Level::Debug, "d", ".999\tDEBUG\t/x.cpp:0\td\n"},
      {120, nullptr, 1, Level::Fatal, "gone", ".120\tFATAL\t???:1\tgone\n"},
      {1, "/a/b.cpp", 2, Level::Info, nullptr, ".001\tINFO\ta/b.cpp:2\t\n"},  // no message at all
  };
  for (const auto& c : cases) {
    auto at = std::chrono::system_clock::from_time_t(second) + std::chrono::milliseconds(c.ms);
    std::string_view message = c.message ? std::string_view(c.message) : std::string_view();
    EXPECT_EQ(Format(at, c.file, c.line, c.level, message), LocalSecond(second) + c.want)
        << c.ms << " " << (c.file ? c.file : "null");
  }
}

TEST(LineFormatTest, CallSitesAndSecondsThatFollowEachOtherKeepTheirOwnTexts) {
  // Two file names whose addresses may share a remembered slot, used in turn, and seconds that
  // change from line to line.
  static char names[2048] = {};
  std::string("/src/a/one.cpp").copy(names, 14);
  std::string("/src/b/two.cpp").copy(names + 1024, 14);
  const std::time_t second = 1781234567;
  for (int i = 0; i < 6; ++i) {
    const bool one = i % 2 == 0;
    auto at = std::chrono::system_clock::from_time_t(second + i) + std::chrono::milliseconds(1);
    EXPECT_EQ(Format(at, one ? names : names + 1024, i, Level::Info, "m"),
              LocalSecond(second + i) + ".001\tINFO\t" + (one ? "a/one.cpp" : "b/two.cpp") + ":" +
                  std::to_string(i) + "\tm\n");
  }
}

}  // namespace
