// Starts a program in a network namespace of its own, as a second updater
// in a container with its own network sees its system (the same /dev and
// /proc):
//
//   in_own_net PROGRAM
//
// Without the right to make one (not root) a user namespace is made
// first. Exit status 77 when no namespace can be made, 127 when PROGRAM
// cannot be started.
#include <sched.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: in_own_net PROGRAM\n");
    return 2;
  }
  if (unshare(CLONE_NEWNET) != 0 &&
      unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    std::perror("in_own_net");
    return 77;
  }
  char* const program_argv[] = {argv[1], nullptr};
  execv(argv[1], program_argv);
  std::perror(argv[1]);
  return 127;
}
