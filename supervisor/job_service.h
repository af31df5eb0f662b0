// SPDX-License-Identifier: MIT
#pragma once

#include <signal.h>

struct EventLoop;
struct Supervisor;

// What every start of the job server uses; static for the whole run, kept by
// the job service so that every restart starts the same program the same way.
struct StartRequest {
  char* const* arguments;       // the job server's argument vector
  char* const* environment;     // the supervisor's own, less the service manager's variables
  const char* executable;       // the path that is executed
  const char* work_area;        // emptied before every start
  const sigset_t* signal_mask;  // what the job server starts with
};

// Lets in a SIGTERM or SIGINT that waits while they are blocked. True when
// one came: the job service is to stop.
bool take_pending_stop_signal(const Supervisor* supervisor);

// Empties the work area and starts the job server as the supervisor's start
// request says; with no loop (the first start) its pipe handles are left for
// run_job_service. True: started.
bool start_job_service(Supervisor* supervisor, EventLoop* loop);

// Runs the event loop over the job server until it is stopped for good. True:
// stopped by SIGTERM or SIGINT. False: the loop failed or the job service
// could not be kept running; no job server is left either way.
bool run_job_service(Supervisor* supervisor);
