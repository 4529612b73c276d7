// Keeps the signals that end or stop a run from an operator or a
// supervisor (SIGINT, SIGTERM, SIGQUIT, SIGTSTP) waiting while erase
// blocks are between their erase and the write and read-back that follow.
// A mask, not handlers: a signal that came meanwhile takes its ordinary
// effect once the hold ends. SIGKILL and power loss cannot be held; a
// rerun repairs what they leave.
#pragma once

class signal_hold {
 public:
  signal_hold();
  // Sends the report so far to standard output, then lets the held
  // signals through.
  ~signal_hold();
  signal_hold(const signal_hold&) = delete;
  signal_hold& operator=(const signal_hold&) = delete;
};
