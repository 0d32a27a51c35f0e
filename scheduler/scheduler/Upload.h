// Forwarding of domain-model libraries to the data service.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "ormel/result/Result.h"
#include "scheduler/pub/Pub.h"

namespace scheduler {

// Application name and version of a library file name: "DModelLib-shop-1.2.0.zip" and
// "DModelLib-shop-v1.2.0.zip" give ("shop", "v1.2.0"); a name without exactly three "-" parts
// gives ("", "v1.0.0").
std::pair<std::string, std::string> DModelLibAppAndVersion(const std::string& base);

// Uploads every listed file whose name begins with "DModelLib" (and whose entry has a value):
// multipart field "files" POSTed to "/dapo/pubschema?appname=..&appver=.." behind the internal
// routing address (https when the program has client TLS settings). Every file is tried; the
// result names each one that failed (a file outside the root or unreadable, a transport
// failure, a status outside 2xx).
ormel::Status uploadDModelLib(const pub::PubModel& m, const pub::PathRule& rule,
                              std::chrono::milliseconds timeout);

}  // namespace scheduler
