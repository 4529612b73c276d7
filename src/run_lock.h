// One updater at a time on a flash: an exclusive lock on the partition
// listing, which the kernel drops when the process ends however it ends.
#pragma once

// What run_lock_take returns when another process holds the lock.
constexpr int kRunLockBusy = -2;

// Opens /proc/mtd and locks it without waiting. The descriptor that holds
// the lock (the caller closes it at the end of the run); -1 when the
// listing cannot be opened (the partition map then fails and says so);
// kRunLockBusy when another updater holds it.
int run_lock_take();
