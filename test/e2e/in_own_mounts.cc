// Starts a program in a mount namespace of its own, with a procfs of its
// own on /proc and one file hidden behind another, as a second updater in
// a chroot with its own procfs sees its system:
//
//   in_own_mounts FILE REPLACEMENT PROGRAM
//
// Exit status 77 when the namespace or the mounts cannot be made (not
// root), 127 when PROGRAM cannot be started.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: in_own_mounts FILE REPLACEMENT PROGRAM\n");
    return 2;
  }
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("proc", "/proc", "proc", 0, nullptr) != 0 ||
      mount(argv[2], argv[1], nullptr, MS_BIND, nullptr) != 0) {
    std::perror("in_own_mounts");
    return 77;
  }
  char* const program_argv[] = {argv[3], nullptr};
  execv(argv[3], program_argv);
  std::perror(argv[3]);
  return 127;
}
