// SPDX-License-Identifier: Apache-2.0
#include "loop.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>

namespace vesk_watch {
namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Milliseconds for poll until deadline, rounded up so that the loop does not wake just before
// it; -1 for no deadline.
int poll_timeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 24 * 3600 * 1000 ? 24 * 3600 * 1000 : static_cast<int>(ms);
}

}  // namespace

Loop& loop() {
  static Loop* const l = new Loop();
  return *l;
}

bool Loop::open() {
  const sigset_t set = stop_signals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  wake_read_ = fds[0];
  wake_write_ = fds[1];
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  return signal_fd_ >= 0;
}

void Loop::wake() {
  // A full pipe already holds a wake-up the loop has not read.
  const char byte = 1;
  (void)!write(wake_write_, &byte, 1);
}

void Loop::output_failed() {
  output_failed_.store(true);
  wake();
}

void Loop::poll_once(Clock::time_point deadline, bool watch_output) {
  pollfd fds[4] = {{wake_read_, POLLIN, 0},
                   {signal_fd_, POLLIN, 0},
                   {input_fd_, POLLIN, 0},
                   {STDOUT_FILENO, 0, 0}};
  // The input only while waiting (not during a call), and a negative one is skipped by poll.
  fds[2].fd = watch_output ? input_fd_ : -1;
  const nfds_t n = watch_output && !output_closed_ ? 4 : 3;
  input_ready_ = false;
  if (poll(fds, n, poll_timeout(deadline)) < 0) return;  // EINTR: the caller looks again
  input_ready_ = fds[2].fd >= 0 && (fds[2].revents & POLLIN) != 0;
  if (fds[0].revents != 0) {
    char buf[64];
    while (read(wake_read_, buf, sizeof(buf)) > 0) {
    }
  }
  if (fds[1].revents != 0) {
    signalfd_siginfo info;
    while (read(signal_fd_, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
      if (signal_ == 0) {
        signal_ = static_cast<int>(info.ssi_signo);
        signalled_at_ = Clock::now();
      }
    }
  }
  // POLLNVAL: no standard output at all, which no write can reach either.
  if (n == 4 && (fds[3].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) output_closed_ = true;
  if (output_failed_.load()) output_closed_ = true;
}

bool Loop::run_call(std::function<void()> call) {
  struct Job {
    std::function<void()> call;
    std::atomic<bool> done{false};
  };
  auto job = std::make_shared<Job>();
  job->call = std::move(call);
  std::thread([this, job] {
    job->call();
    job->done.store(true);
    wake();
  }).detach();
  for (;;) {
    if (job->done.load()) return true;
    Clock::time_point deadline = Clock::time_point::max();
    if (signal_ != 0) {
      deadline = signalled_at_ + kStopGrace;
      if (Clock::now() >= deadline) return job->done.load();
    }
    poll_once(deadline, false);
  }
}

void Loop::wait(Clock::time_point deadline) {
  while (signal_ == 0 && !output_closed_ && Clock::now() < deadline) {
    poll_once(deadline, true);
    if (input_ready_) return;
  }
}

void Loop::die_by_signal() const {
  const int sig = signal_ != 0 ? signal_ : SIGTERM;
  ::signal(sig, SIG_DFL);
  // Raised at this thread, where it is blocked: it waits until the mask lets it through.
  raise(sig);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  _exit(128 + sig);  // not reached: the default action of both signals ends the process
}

}  // namespace vesk_watch
