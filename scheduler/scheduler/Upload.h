// Forwarding of domain-model libraries to the data service.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "ormel/result/Result.h"
#include "scheduler/pub/Pub.h"

namespace scheduler {

// Default of scheduler.upload.maxbytes: the largest upload body, the data service's body bound
// (webappcfg.web.server.maxbodybytes).
inline constexpr std::uint64_t kMaxLibraryBytes = 100ull << 20;
inline constexpr std::size_t kMaxEchoedBodyBytes = 4096;

// Application name and version of a library file name: "DModelLib-shop-1.2.0.zip" and
// "DModelLib-shop-v1.2.0.zip" give ("shop", "v1.2.0"); a name without exactly three "-" parts
// gives ("", "v1.0.0").
std::pair<std::string, std::string> DModelLibAppAndVersion(const std::string& base);

// Uploads every listed file whose name begins with "DModelLib" (and whose entry has a value):
// multipart field "files" POSTed to "/dapo/pubschema?appname=..&appver=.." behind the internal
// routing address (https when the program has client TLS settings). Every file is tried; the
// result names each one that failed (a file outside the root or unreadable, a transport
// failure, a status outside 2xx).
// A library is read only from a regular file (never a FIFO or a device) opened under the rule,
// and streamed into the upload piece by piece; one whose upload body (the file with its form
// part) is larger than `maxLibraryBytes` is refused before anything is sent. Of the data
// service's answer at most kMaxEchoedBodyBytes are read, logged and echoed.
ormel::Status uploadDModelLib(const pub::PubModel& m, const pub::PathRule& rule,
                              std::chrono::milliseconds timeout,
                              std::uint64_t maxLibraryBytes = kMaxLibraryBytes);

// Checks, before anything is uploaded, that the data service takes every listed library: fails
// naming each one whose upload body is larger than `maxLibraryBytes`. Libraries that cannot be
// opened are left to the upload to report.
ormel::Status CheckDModelLibSizes(const pub::PubModel& m, const pub::PathRule& rule,
                                  std::uint64_t maxLibraryBytes = kMaxLibraryBytes);

// The status line printed for an answer: the code and its reason phrase ("200 OK", "418 I'm a
// teapot"); the code alone when it has no known phrase.
std::string StatusLine(long status);

}  // namespace scheduler
