// The web container of the service programs: one routing engine and one HTTP server per port.
#pragma once

#include <memory>
#include <vector>

#include "ormel/webapp/WebContainer.h"
#include "ormel/webbeans/Server.h"

namespace ormel::webbeans {

class Container : public webapp::BaseWebContainer {
 public:
  Container() = default;
  ~Container() override;

  // After Start: GET, POST, PUT and DELETE for the path, served by the first port's engine
  // while it serves; before Start: nothing.
  void AddRoute(const std::string& path, webapp::Handler h) override;
  void SetNoRoute(webapp::Handler h) override;
  Status Start() override;
  void Stop(const logproxy::CancelContext& ctx) override;
  std::vector<int> BoundPorts() const override;

  std::vector<std::shared_ptr<HttpServer>> HttpServers;
  std::vector<std::shared_ptr<Engine>> EngineList;

 private:
  std::shared_ptr<IoPool> pool_;
  bool started_ = false;
  bool stopped_ = false;
};

// Makes a new Container (the value of WebContainerFactory).
webapp::WebContainerPtr NewContainer();

}  // namespace ormel::webbeans
