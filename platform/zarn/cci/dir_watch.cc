// SPDX-License-Identifier: Apache-2.0
// The process's one inotify instance and the waits of connects on it (see dir_watch.h).
#include "dir_watch.h"

#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "vesk_sync.h"

namespace zarn {

using vesk_sync::CondVar;
using vesk_sync::Mutex;
using vesk_sync::MutexLock;

// A directory that waiters watch. Several may share one inotify watch descriptor (one path
// named twice); every event of the descriptor counts for each of them.
struct WatchedDir {
  WatchedDir* next = nullptr;
  int wd = -1;
  int waiters = 0;
  std::atomic<uint64_t> changes{0};  // events seen so far (written under the shared lock)
  bool stale = false;    // the directory was removed or moved away: the watch tells no more
  bool ignored = false;  // the kernel has dropped the watch itself
};

namespace {

// Directories kept watched with nobody waiting for them.
constexpr size_t kMaxIdleDirs = 4;

// What the watch reports: entries that appear (made, linked or moved in) or change their
// mode, and the directory's own removal or move.
constexpr uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                           IN_ONLYDIR | IN_DONT_FOLLOW;

// Where waiters sleep, spread over several locks: a change wakes every waiter of a directory
// at once, and on one lock a thousand of them would take it one after the other.
constexpr size_t kSleepRooms = 16;
struct SleepRoom {
  Mutex mu;
  CondVar cv;  // events were taken in, or the reading is free
};

struct Shared {
  Mutex mu;
  SleepRoom rooms[kSleepRooms];
  // Counts the ends of readings: a sleeper that sees it move may become the reader.
  std::atomic<uint64_t> readings_ended{0};
  // Made at the first watch and kept: closing an inotify instance waits for the kernel to
  // retire its marks, tens of milliseconds that would fall on a connect that has just found
  // its socket.
  int fd VESK_GUARDED_BY(mu) = -1;
  bool reading VESK_GUARDED_BY(mu) = false;
  WatchedDir* dirs VESK_GUARDED_BY(mu) = nullptr;

  // Counts the events in buf (n bytes, as read from the instance) for their directories.
  void take(const char* buf, ssize_t n) VESK_REQUIRES(mu) {
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      for (WatchedDir* d = dirs; d != nullptr; d = d->next) {
        // Events were lost when the queue overflowed: every waiter looks again.
        if ((e->mask & IN_Q_OVERFLOW) == 0 && d->wd != e->wd) continue;
        d->changes.fetch_add(1, std::memory_order_release);
        if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) d->stale = true;
        if (e->mask & IN_IGNORED) d->ignored = true;
      }
    }
  }
};

// Never destroyed: a waiter may still be inside it while the process runs its exit handlers.
Shared& shared() noexcept {
  alignas(Shared) static unsigned char storage[sizeof(Shared)];
  static Shared* const s = new (storage) Shared;
  return *s;
}

}  // namespace

void prepare_dir_watch() noexcept {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  Shared& s = shared();
  MutexLock lock(s.mu);
  if (s.fd < 0) s.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

bool release_idle_dir_watch() noexcept {
  Shared& s = shared();
  int fd = -1;
  {
    MutexLock lock(s.mu);
    if (s.fd < 0 || s.reading) return false;
    for (WatchedDir* d = s.dirs; d != nullptr; d = d->next) {
      if (d->waiters > 0) return false;
    }
    while (s.dirs != nullptr) {
      WatchedDir* const d = s.dirs;
      s.dirs = d->next;
      delete d;
    }
    fd = s.fd;
    s.fd = -1;
  }
  close(fd);  // its watches go with it
  return true;
}

bool DirWatch::watch(const char* dir) noexcept {
  end();
  Shared& s = shared();
  MutexLock lock(s.mu);
  if (s.fd < 0) {
    s.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (s.fd < 0) return false;
  }
  const int wd = inotify_add_watch(s.fd, dir, kMask);
  WatchedDir* d = nullptr;
  if (wd >= 0) {
    for (d = s.dirs; d != nullptr && (d->wd != wd || d->stale); d = d->next) {
    }
    if (d == nullptr && (d = new (std::nothrow) WatchedDir) != nullptr) {
      d->wd = wd;
      d->next = s.dirs;
      s.dirs = d;
    }
  }
  if (d == nullptr) {
    bool shared_wd = false;
    for (WatchedDir* o = s.dirs; o != nullptr; o = o->next) shared_wd = shared_wd || o->wd == wd;
    if (wd >= 0 && !shared_wd) inotify_rm_watch(s.fd, wd);
    return false;
  }
  ++d->waiters;
  dir_ = d;
  seen_ = d->changes.load(std::memory_order_acquire);
  return true;
}

bool DirWatch::live() const noexcept {
  if (dir_ == nullptr) return false;
  Shared& s = shared();
  MutexLock lock(s.mu);
  return !dir_->stale;
}

void DirWatch::end() noexcept {
  if (dir_ == nullptr) return;
  Shared& s = shared();
  int fd = -1;
  int rm[kMaxIdleDirs + 1];
  size_t n_rm = 0;
  {
    MutexLock lock(s.mu);
    WatchedDir* const d = dir_;
    dir_ = nullptr;
    if (--d->waiters > 0) return;
    // Directories nobody waits for keep their watches while those are good and few, so that
    // the next wait finds them: removing a watch waits for the kernel, tens of milliseconds.
    size_t kept = 0;
    for (WatchedDir** at = &s.dirs; *at != nullptr && n_rm < kMaxIdleDirs + 1;) {
      WatchedDir* const o = *at;
      if (o->waiters > 0 || (!o->stale && kept++ < kMaxIdleDirs)) {
        at = &o->next;
        continue;
      }
      *at = o->next;
      bool shared_wd = false;
      for (WatchedDir* r = s.dirs; r != nullptr; r = r->next)
        shared_wd = shared_wd || r->wd == o->wd;
      if (!o->ignored && !shared_wd) rm[n_rm++] = o->wd;
      delete o;
    }
    fd = s.fd;
  }
  // Outside the lock, so that other waiters do not wait for the kernel with it. A watch of the
  // same directory made meanwhile shares the descriptor and is ended with it: its waiter learns
  // that from the kernel's notice and watches again.
  for (size_t i = 0; i < n_rm; ++i) inotify_rm_watch(fd, rm[i]);
}

bool DirWatch::wait(int64_t deadline) noexcept {
  if (dir_ == nullptr) return false;
  Shared& s = shared();
  static std::atomic<size_t> next_room{0};
  thread_local SleepRoom& room =
      s.rooms[next_room.fetch_add(1, std::memory_order_relaxed) % kSleepRooms];
  const auto changed = [&] { return dir_->changes.load(std::memory_order_acquire) != seen_; };
  for (;;) {
    if (changed()) {
      seen_ = dir_->changes.load(std::memory_order_acquire);
      return true;
    }
    if (vesk_sync::expired(deadline)) return false;
    int fd = -1;
    uint64_t ended = 0;
    {
      MutexLock lock(s.mu);
      ended = s.readings_ended.load(std::memory_order_acquire);
      if (!s.reading) {
        s.reading = true;
        fd = s.fd;
      }
    }
    if (fd < 0) {
      // Somebody reads: sleep until a change comes or the reading is free.
      MutexLock lock(room.mu);
      while (!changed() && s.readings_ended.load(std::memory_order_acquire) == ended &&
             !vesk_sync::expired(deadline)) {
        room.cv.wait_until(room.mu, deadline);
      }
      continue;
    }
    // Nobody reads the instance: this waiter does, until something comes or its own deadline.
    pollfd p = {fd, POLLIN, 0};
    const bool ready = poll(&p, 1, vesk_sync::poll_timeout(deadline)) > 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; ready && (n = read(fd, buf, sizeof(buf))) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // EAGAIN: all there was
      }
      MutexLock lock(s.mu);
      s.take(buf, n);
    }
    {
      MutexLock lock(s.mu);
      s.reading = false;
      s.readings_ended.fetch_add(1, std::memory_order_release);
    }
    // For the waiters whose directories changed, and the next reader.
    for (SleepRoom& r : s.rooms) {
      { MutexLock lock(r.mu); }
      r.cv.notify_all();
    }
  }
}

}  // namespace zarn
