/* SPDX-License-Identifier: Apache-2.0 */
// A child process for the tests that start a second program: its standard input and output on
// pipes, its standard error where the test says, default signal handling whatever the test
// process does with its signals, and on request a process group of its own.
#ifndef VESK_TESTS_CHILD_H
#define VESK_TESTS_CHILD_H

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern "C" char** environ;

namespace test_child {

struct Options {
  bool with_stdin = true;     // else /dev/null
  int err_fd = -1;            // standard error: this descriptor, or the test's own when -1
  bool merge_stderr = false;  // standard error to the output pipe
  const std::vector<std::string>* env = nullptr;  // else this process's environment
  // A process group of its own, for a child that the test stops, so that what reaches the
  // test's group does not reach it: a shell continues whole groups, and when the shell that
  // started the test run ends first, the run's group is orphaned and its processes get SIGCONT
  // (a stopped one SIGHUP as well). Such a child still ends with the test: it is killed, or its
  // standard input ends; should the test die while the child is stopped, the child's own group
  // is orphaned and the child gets those two signals.
  bool own_group = false;
};

struct Child {
  pid_t pid = -1;
  int in = -1;   // the write end of its standard input, when with_stdin
  int out = -1;  // the read end of its standard output
};

// Starts argv[0] (a path) with argv; false, with nothing left open, when it cannot.
inline bool spawn(const std::vector<std::string>& argv, const Options& o, Child* child) {
  int out[2] = {-1, -1}, in[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  if (o.with_stdin && pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return false;
  }
  const int null_fd = o.with_stdin ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, o.with_stdin ? in[0] : null_fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (o.merge_stderr) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  } else if (o.err_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, o.err_fd, 2);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (o.env != nullptr) {
    for (const std::string& e : *o.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, args[0], &fa, &attr, args.data(), o.env != nullptr ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (null_fd >= 0) close(null_fd);
  close(out[1]);
  if (o.with_stdin) close(in[0]);
  if (rc != 0) {
    close(out[0]);
    if (o.with_stdin) close(in[1]);
    return false;
  }
  child->pid = pid;
  child->out = out[0];
  child->in = o.with_stdin ? in[1] : -1;
  return true;
}

// Kills the child (when there is one) with SIGKILL and reaps it; *pid becomes -1.
inline void kill_now(pid_t* pid) {
  if (*pid <= 0) return;
  kill(*pid, SIGKILL);
  while (waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  *pid = -1;
}

}  // namespace test_child

#endif  // VESK_TESTS_CHILD_H
