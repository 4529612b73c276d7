// Keeps every signal that can be held waiting while erase blocks are
// between their erase and the write and read-back that follow: those that
// end or stop the process from an operator or a supervisor (SIGINT,
// SIGTERM, SIGQUIT, SIGTSTP) and those whose default is to end it too
// (SIGUSR1, SIGALRM, SIGXCPU, the real-time signals, ...). A mask, not
// handlers: a signal that came meanwhile takes its ordinary effect once
// the hold ends. SIGKILL, SIGSTOP and power loss cannot be held; a rerun
// repairs what they leave.
#pragma once

#include <csignal>

class signal_hold {
 public:
  // Holds every signal, keeping the mask the process had.
  signal_hold();
  // Sends the report so far to standard output, then puts back the mask
  // the process had: a signal its caller had blocked stays blocked.
  ~signal_hold();
  signal_hold(const signal_hold&) = delete;
  signal_hold& operator=(const signal_hold&) = delete;

 private:
  sigset_t kept_;
};
