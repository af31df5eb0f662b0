// SPDX-License-Identifier: MIT
#pragma once

#include <signal.h>

struct EventLoop;
struct Supervisor;

// Lets in a SIGTERM or SIGINT that waits while they are blocked. True when
// one came: the job service is to stop.
bool take_pending_stop_signal(const Supervisor* supervisor);

// Builds what every job server receives (its arguments, and `environment`
// less the service manager's variables) into the supervisor's record. False:
// no memory, logged.
bool prepare_job_server(Supervisor* supervisor, char** environment);

// Empties the work area and starts the job server as the supervisor's start
// request says; with no loop (the first start) its pipe handles are left for
// run_job_service. True: started.
bool start_job_service(Supervisor* supervisor, EventLoop* loop);

// Runs the event loop over the job server until it is stopped for good. True:
// stopped by SIGTERM or SIGINT. False: the loop failed or the job service
// could not be kept running; no job server is left either way.
bool run_job_service(Supervisor* supervisor);
