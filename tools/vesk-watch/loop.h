/* SPDX-License-Identifier: Apache-2.0 */
// The watcher's one loop. The main thread sleeps in poll over three sources: a wake-up pipe
// (written by the library's callbacks when the output fails, and by the threads that run the
// library's calls when a call ends), a signalfd for SIGINT and SIGTERM, and standard output,
// polled for no event at all so that only its hang-up or error shows: a pipe whose reader has
// gone reports POLLERR to its writer, a terminal that hung up POLLHUP, and a regular file or
// /dev/null reports neither, so the loop does not spin on them. With several services it also
// polls the follower's descriptor (libvesk_follow), readable while events are pending.
#ifndef VESK_WATCH_LOOP_H
#define VESK_WATCH_LOOP_H

#include <atomic>
#include <chrono>
#include <functional>

namespace vesk_watch {

using Clock = std::chrono::steady_clock;

class Loop {
 public:
  // How long a call under way may still take after SIGINT or SIGTERM.
  static constexpr std::chrono::milliseconds kStopGrace{40};

  // Blocks SIGINT and SIGTERM in the calling thread and opens the sources; call it before any
  // other thread starts, so that every thread inherits the mask and only the signalfd takes
  // the signals. false when a source cannot be opened.
  bool open();

  // From any thread, also from inside a library callback: the output could not be written,
  // and the loop takes it as closed.
  void output_failed();

  // Runs call on a thread of its own and waits for it; false when a signal came and the call
  // was not done within kStopGrace of it. The thread then goes on, and the program ends
  // without waiting for it. Neither the output nor its hang-up ends the wait.
  bool run_call(std::function<void()> call);

  // Waits for a signal or a closed output, until deadline at most.
  void wait(Clock::time_point deadline = Clock::time_point::max());
  // Polls fd for input too from now on: wait() also returns while it is readable.
  void watch_input(int fd) { input_fd_ = fd; }

  // The first signal taken (SIGINT or SIGTERM), or 0.
  int signal() const { return signal_; }
  bool output_closed() const { return output_closed_; }

  // Ends the program by the signal taken, as shells and supervisors expect of a program
  // stopped by one: its default action is put back and the signal raised again.
  [[noreturn]] void die_by_signal() const;

 private:
  void wake();
  // Sleeps until a source has something or deadline; takes what the sources say.
  void poll_once(Clock::time_point deadline, bool watch_output);

  int wake_read_ = -1;
  int wake_write_ = -1;
  int signal_fd_ = -1;
  int input_fd_ = -1;
  bool input_ready_ = false;  // input_fd_ was readable at the last poll
  std::atomic<bool> output_failed_{false};
  // Only the main thread reads and writes these.
  int signal_ = 0;
  Clock::time_point signalled_at_;
  bool output_closed_ = false;
};

// The program's one loop. Never destroyed, so that a thread still running while the program
// ends finds it.
Loop& loop();

}  // namespace vesk_watch

#endif  // VESK_WATCH_LOOP_H
