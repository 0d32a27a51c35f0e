// The scheduler program: application configurations from publication files, served to the
// gateways with their upgrade long-polls.
#include "scheduler/scheduler/SchedulerMain.h"

int main(int argc, char** argv) { return scheduler::Main(argc, argv); }
