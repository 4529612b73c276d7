// One updater at a time per kernel, in two locks, both freed by the kernel
// when the process ends however it ends:
//
// - A Unix socket bound to a fixed name in the abstract namespace, taken
//   before /proc/mtd is read. The name is the kernel's, not a file's, so a
//   second updater meets it whatever its mount namespace, chroot, procfs
//   or /dev. The abstract namespace belongs to the network namespace: an
//   updater in another network namespace does not meet it.
// - An exclusive flock on the device node of every partition the run
//   will open, taken once the table is checked and held to the end of the
//   process. A lock on a node is a lock on its inode: devtmpfs has one
//   inode per device node kernel-wide, so an updater in another network
//   namespace that reaches one of these partitions through /dev (or a node
//   bound from it) meets it.
//
// What neither covers: an updater in another network namespace that
// reaches the flash only through device nodes of its own (made with
// mknod, another inode for the same device), or only partitions this run
// does not open. Any local process may bind the name, and any that may
// open a node may lock it, and so keep updates from starting; when the
// kernel gives no socket, or a node cannot be opened, the run goes on
// without that part of the guard.
#pragma once

#include <fcntl.h>

#include <cstdint>

#include "image_table.h"
#include "mtd_partitions.h"

// What run_lock_take and run_lock_devices return when another process
// holds the lock.
constexpr int kRunLockBusy = -2;

constexpr char kRunLockBusyLine[] = "Another fwupdate is running.";

// How a device node is opened for its lock: read-only, never waiting; the
// descriptor serves flock alone.
constexpr int kRunLockDeviceFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

// Binds the name without waiting. The descriptor that holds it (the
// caller closes it at the end of the run); -1 when the kernel gives no
// socket (the run goes on unguarded, as it would on a kernel without Unix
// sockets); kRunLockBusy when another process holds the name.
int run_lock_take();

// Locks, without waiting, the device of every partition that an entry of
// the checked table reaches, and for an A/B table (kSealSlots in
// seal_flags) those that hold its environment copies. The descriptors stay
// open to the end of the process. 0, or kRunLockBusy when another process
// holds one of them (the devices before it stay locked until the process
// ends). A node that cannot be opened is left to the run's own open.
int run_lock_devices(const image_table_view& table,
                     uint32_t seal_flags,
                     const pelk_mtd_info* partitions);
