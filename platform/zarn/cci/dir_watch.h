/* SPDX-License-Identifier: Apache-2.0 */
// Waiting for something to appear in a directory, shared by every connect of the process that
// waits: one inotify instance for the whole process, made when the first client connects and
// kept (so that its descriptor is taken while the process has room for it, not at the first
// wait after a loss, when the client's own descriptors are about to be needed again),
// whose events wake every waiter of the directory they came from; a directory is watched
// while somebody waits for it, and a few stay watched once nobody does, for the next wait.
// There is no thread of its own: one waiter at a time reads the instance, the others sleep on
// a condition variable, and a reader whose own wait ends hands the reading on to the next.
#ifndef ZARN_CCI_DIR_WATCH_H
#define ZARN_CCI_DIR_WATCH_H

#include <stdint.h>

namespace zarn {

struct WatchedDir;

// Makes the process's inotify instance, once per process: called by the first connect.
void prepare_dir_watch() noexcept;

// Closes the inotify instance when no connect waits on it, so that its descriptor can serve a
// connection instead; the next wait makes it again (or, while descriptors stay short, waits on a
// timer). False when there was none to close or somebody waits on it.
bool release_idle_dir_watch() noexcept;

// One waiter's watch of one directory. It is made before the waiter looks for what it wants,
// so that whatever appears after the look wakes it. Used by one thread.
class DirWatch {
 public:
  DirWatch() = default;
  ~DirWatch() { end(); }
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  // Watches dir for entries made, moved in or changed, and for its own removal. False when
  // inotify cannot be had here (no instance or no watch left, no such directory); the caller
  // then looks again on a timer.
  bool watch(const char* dir) noexcept;
  // Whether a watch is in force and still on the directory that was named: false once that
  // directory has been removed or moved away.
  bool live() const noexcept;
  void end() noexcept;
  // Waits until something has happened in the directory since the watch began or the last
  // wait returned, or until the deadline (false then). What happened may concern another
  // entry: the caller looks again.
  bool wait(int64_t deadline) noexcept;

 private:
  WatchedDir* dir_ = nullptr;
  uint64_t seen_ = 0;
};

}  // namespace zarn

#endif  // ZARN_CCI_DIR_WATCH_H
