// One updater at a time per kernel: a Unix socket bound to a fixed name in
// the abstract namespace. The name is the kernel's, not a file's, so a
// second updater meets it whatever its mount namespace, chroot, procfs or
// /dev; the kernel frees it when the process ends however it ends. The
// abstract namespace belongs to the network namespace: an updater in
// another network namespace does not see it.
#pragma once

// What run_lock_take returns when another process holds the lock.
constexpr int kRunLockBusy = -2;

// Binds the name without waiting. The descriptor that holds it (the
// caller closes it at the end of the run); -1 when the kernel gives no
// socket (the run goes on unguarded, as it would on a kernel without Unix
// sockets); kRunLockBusy when another process holds the name.
int run_lock_take();
