/*
 * Forms internal routing URLs, choosing TLS exactly when the scheduler calls use client TLS
 * settings.
 */
#include "gateway/gateway/IrAddress.h"

#include "gateway/gateway/SchedulerHttp.h"
#include "viviriridi/api/JoinIRUrl.h"

namespace gateway::app {

std::string JoinIR(const std::string& pathAndQuery) {
  return viviriridi::api::JoinIRUrl(pathAndQuery, SchedulerUsesTls());
}

}  // namespace gateway::app
