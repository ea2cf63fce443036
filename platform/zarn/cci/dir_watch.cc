// SPDX-License-Identifier: Apache-2.0
// The process's one inotify instance and the waits of connects on it (see dir_watch.h).
#include "dir_watch.h"

#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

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
  uint64_t changes = 0;  // events seen so far
  bool stale = false;    // the directory was removed or moved away: the watch tells no more
  bool ignored = false;  // the kernel has dropped the watch itself
};

namespace {

// What the watch reports: entries that appear (made, linked or moved in) or change their
// mode, and the directory's own removal or move.
constexpr uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                           IN_ONLYDIR | IN_DONT_FOLLOW;

struct Shared {
  Mutex mu;
  CondVar cv;  // events were taken in, or the reading is free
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
        ++d->changes;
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
  seen_ = d->changes;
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
  MutexLock lock(s.mu);
  WatchedDir* const d = dir_;
  dir_ = nullptr;
  if (--d->waiters == 0) {
    for (WatchedDir** at = &s.dirs; *at != nullptr; at = &(*at)->next) {
      if (*at == d) {
        *at = d->next;
        break;
      }
    }
    bool shared_wd = false;
    for (WatchedDir* o = s.dirs; o != nullptr; o = o->next) shared_wd = shared_wd || o->wd == d->wd;
    if (!d->ignored && !shared_wd) inotify_rm_watch(s.fd, d->wd);
    delete d;
  }
}

bool DirWatch::wait(int64_t deadline) noexcept {
  if (dir_ == nullptr) return false;
  Shared& s = shared();
  s.mu.lock();
  bool changed = false;
  for (;;) {
    if (dir_->changes != seen_) {
      seen_ = dir_->changes;
      changed = true;
      break;
    }
    if (vesk_sync::expired(deadline)) break;
    if (s.reading) {
      s.cv.wait_until(s.mu, deadline);
      continue;
    }
    // Nobody reads the instance: this waiter does, until something comes or its own deadline.
    s.reading = true;
    const int fd = s.fd;
    s.mu.unlock();
    pollfd p = {fd, POLLIN, 0};
    const bool ready = poll(&p, 1, vesk_sync::poll_timeout(deadline)) > 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; ready && (n = read(fd, buf, sizeof(buf))) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // EAGAIN: all there was
      }
      s.mu.lock();
      s.take(buf, n);
      s.mu.unlock();
    }
    s.mu.lock();
    s.reading = false;
    s.cv.notify_all();  // for the waiters whose directories changed, and the next reader
  }
  s.mu.unlock();
  return changed;
}

}  // namespace zarn
