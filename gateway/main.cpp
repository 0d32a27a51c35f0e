// The gateway program: the HTTP front of one application.
#include "gateway/gateway/GatewayMain.h"

int main(int argc, char** argv) { return gateway::app::Main(argc, argv); }
