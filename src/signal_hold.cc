#include "signal_hold.h"

#include <csignal>
#include <cstring>

#include "report.h"

namespace {

// Blocks (SIG_BLOCK) or lets through (SIG_UNBLOCK) the held signals. The
// set is written as the kernel keeps one, bit N-1 for signal N, in the
// first word of the C library's sigset_t (glibc and musl alike): no calls
// to build it.
void mask_held_signals(int how) {
  constexpr unsigned long kBits = 1ul << (SIGINT - 1) | 1ul << (SIGTERM - 1) |
                                  1ul << (SIGQUIT - 1) | 1ul << (SIGTSTP - 1);
  static_assert(SIGTSTP <= 32 && sizeof(sigset_t) >= sizeof kBits);
  sigset_t set{};
  std::memcpy(&set, &kBits, sizeof kBits);
  sigprocmask(how, &set, nullptr);
}

}  // namespace

signal_hold::signal_hold() {
  mask_held_signals(SIG_BLOCK);
}

signal_hold::~signal_hold() {
  report_flush();
  mask_held_signals(SIG_UNBLOCK);
}
