#pragma once
// The master's set-up and main loop: wires the three managers, starts the
// configuration thread, the load-request thread, the timer thread (io
// service) and the inner-socket server thread, then waits for signals in
// sigsuspend, reaps ended workers, forgets their modules and carries out the
// fast stop (SIGTERM/SIGINT: SIGTERM to the workers, escalating to SIGKILL on
// a timer that starts at 50 ms and doubles until it passes 1000 ms) and the
// graceful stop (SIGQUIT to the workers). A graceful stop has a deadline
// (GracefulStopSeconds after the SIGQUIT): workers still live then are
// stopped fast, so a worker that never ends (stopped, hung) cannot keep the
// master. The master exits with status 0 2 s after the last worker has
// ended, and removes its inner socket.

#include <boost/asio/io_context.hpp>
#include <cstdint>

namespace modhost {

// The master's io service (ageing timer), run by the timer thread.
extern boost::asio::io_context gMasterIOService;

// Sends signo to every live worker (SIGQUIT only to those not yet exiting).
void SendSignal2WorkerProcesses(int signo);
// Arms the one-shot real-time interval timer (SIGALRM) ms ahead.
void SetTerminateAlarmSigTimer(int32_t ms);
// Blocks SIGCHLD, SIGALRM, SIGIO, SIGINT, SIGTERM and SIGQUIT in the
// calling thread.
void BlockSignals();
// Counts (and logs) the live slots of the process table.
int32_t CheckAliveChilden();
// Thread body running gMasterIOService.
void RunMasterIOService();
// Beyond a worker's own quit deadline ("moduleRequestTimeout"), the margin
// a graceful stop leaves for the worker's check interval and its exit.
constexpr int64_t kGracefulStopMarginSeconds = 15;
// How long a graceful stop may last: "moduleRequestTimeout" (300 s by
// default) + kGracefulStopMarginSeconds.
int64_t GracefulStopSeconds();
// The master's set-up and main loop; returns only when the set-up failed.
void vandMasterProcessCycle();

}  // namespace modhost
