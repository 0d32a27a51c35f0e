// A Tomcat module for end-to-end tests: its start options (Tomcat's home, the base the worker
// sets, the Java side's home, the connector port, the bootstrap class path) and its web
// application on disk, `<location>/vand/repository/<name>@<version>/<name>/`, made of the
// fixture servlets (the echo servlet at "/<name>/echo/*", responses of several kinds at
// "/<name>/cases/*", the health URL) and a static
// "/<name>/hello.txt". Header only.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace testsupport {

// `tomcatudsHome`: the directory of the built Java side; `port`: the module's Tomcat connector;
// `extra`: more JVM options (blank-separated).
inline std::string TomcatVmArgs(const std::string& tomcatudsHome, int port, const std::string& extra = "") {
  return std::string("vmArgs->-Xmx128m -XX:TieredStopAtLevel=1 -Dcatalina.home=/usr/share/tomcat10") +
         " -Dcatalina.base=${CATALINA_BASE} -Dtomcatuds.home=" + tomcatudsHome +
         " -Dtomcatuds.port=" + std::to_string(port) + " -Dtomcatuds.retryMs=200" +
         (extra.empty() ? "" : " " + extra) +
         " -Djava.class.path=/usr/share/tomcat10/bin/bootstrap.jar:/usr/share/tomcat10/bin/tomcat-juli.jar:"
         "/usr/share/java/commons-daemon.jar;export->TOMCAT_FIXTURE=yes";
}

inline std::string TomcatAppWebXml(const std::string& module) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<web-app xmlns="https://jakarta.ee/xml/ns/jakartaee" version="5.0" metadata-complete="true">
  <servlet><servlet-name>echo</servlet-name><servlet-class>fixture.EchoServlet</servlet-class>
    <init-param><param-name>module</param-name><param-value>)" +
         module + R"(</param-value></init-param></servlet>
  <servlet-mapping><servlet-name>echo</servlet-name><url-pattern>/)" +
         module + R"(/echo/*</url-pattern></servlet-mapping>
  <servlet><servlet-name>cases</servlet-name><servlet-class>fixture.CasesServlet</servlet-class>
    <async-supported>true</async-supported></servlet>
  <servlet-mapping><servlet-name>cases</servlet-name><url-pattern>/)" +
         module + R"(/cases/*</url-pattern></servlet-mapping>
  <servlet><servlet-name>health</servlet-name><servlet-class>fixture.HealthServlet</servlet-class></servlet>
  <servlet-mapping><servlet-name>health</servlet-name><url-pattern>/rest/xapp/)" +
         module + R"(/healthcheck</url-pattern></servlet-mapping>
</web-app>
)";
}

// Writes the module's web application below `location`; `fixtureJar`: the built fixture servlets.
inline void WriteTomcatWebApp(const std::string& location, const std::string& name,
                              const std::string& version, const std::string& fixtureJar) {
  namespace fs = std::filesystem;
  const std::string web = location + "/vand/repository/" + name + "@" + version + "/" + name;
  fs::create_directories(web + "/WEB-INF/lib");
  fs::create_directories(web + "/" + name);
  std::ofstream(web + "/WEB-INF/web.xml") << TomcatAppWebXml(name);
  fs::copy_file(fixtureJar, web + "/WEB-INF/lib/fixture.jar", fs::copy_options::overwrite_existing);
  std::ofstream(web + "/" + name + "/hello.txt") << "hello from " << name << "\n";
}

}  // namespace testsupport
