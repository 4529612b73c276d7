#include "signal_hold.h"

#include <cstring>

#include "report.h"

signal_hold::signal_hold() {
  // Every bit set, with no calls to build the set (glibc and musl alike):
  // the C library hands the kernel the first 64 bits, one for each of its
  // signals, and the kernel leaves SIGKILL and SIGSTOP out itself.
  sigset_t all;
  std::memset(&all, 0xff, sizeof all);
  static_assert(sizeof all >= 8, "the kernel's set is 64 bits");
  sigprocmask(SIG_BLOCK, &all, &kept_);
}

signal_hold::~signal_hold() {
  report_flush();
  sigprocmask(SIG_SETMASK, &kept_, nullptr);
}
