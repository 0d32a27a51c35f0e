/*
 * Checks that JoinIRUrl builds "http" or "https" from the TLS flag, then adds the host, a colon,
 * the port and the path as given. It also checks that the two-argument form takes the host and
 * port from the IRIp and IRPort globals.
 */
#include <gtest/gtest.h>

#include "viviriridi/api/JoinIRUrl.h"
#include "viviriridi/api/SysConf.h"

namespace {

using viviriridi::api::JoinIRUrl;

TEST(JoinIRUrl, SchemeAddressPortAndPathUnchanged) {
  struct Case {
    const char* ip;
    int port;
    const char* path;
    bool tls;
    const char* want;
  } cases[] = {
      {"10.0.0.7", 26335, "/rest/scheduler/v1/current-app-config?appName=shop", false,
       "http://10.0.0.7:26335/rest/scheduler/v1/current-app-config?appName=shop"},
      {"10.0.0.7", 26335, "/rest/scheduler/v1/current-app-config?appName=shop", true,
       "https://10.0.0.7:26335/rest/scheduler/v1/current-app-config?appName=shop"},
      {"irhost", 80, "", false, "http://irhost:80"},
      {"127.0.0.1", 8080, "x?a=%20&b", false, "http://127.0.0.1:8080x?a=%20&b"},
      {"::1", 443, "/p", true, "https://[::1]:443/p"},
      {"[fe80::1]", 8, "/p", false, "http://[fe80::1]:8/p"},
  };
  // The path follows the port with no separator added, so "x?a=%20&b" gives "8080x?a=%20&b". A
  // bare IPv6 host gains brackets, and an already bracketed one is kept as it is.
  for (const auto& c : cases)
    EXPECT_EQ(JoinIRUrl(c.ip, c.port, c.path, c.tls), c.want) << c.ip << " " << c.path;
}

}  // namespace

namespace {

TEST(JoinIRUrl, UsesTheRoutingAddressReadAtStart) {
  viviriridi::api::IRIp = "192.168.3.4";
  viviriridi::api::IRPort = 26335;
  EXPECT_EQ(viviriridi::api::JoinIRUrl("/rest/x?appName=a", false),
            "http://192.168.3.4:26335/rest/x?appName=a");
  EXPECT_EQ(viviriridi::api::JoinIRUrl("/rest/x?appName=a", true),
            "https://192.168.3.4:26335/rest/x?appName=a");
}

}  // namespace
