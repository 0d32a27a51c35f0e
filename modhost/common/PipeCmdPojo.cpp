/*
 * Stores a command word together with its own copy of the module.
 */
#include "modhost/common/PipeCmdPojo.h"

namespace modhost {

PipeCmdPojo::PipeCmdPojo(const std::string& cmd, const ModulePojo& module) : cmd_(cmd), module_(module) {}

}  // namespace modhost
