// SPDX-License-Identifier: Apache-2.0
// The end of a client: its release, from another thread (which waits for the reader thread)
// or from inside one of its callbacks (after which the reader thread ends it), and the
// teardown that frees it once nothing runs on it any more.
#include <sys/socket.h>
#include <unistd.h>

#include "client.h"
#include "socket_rules.h"

using zarn::Event;
using zarn::Pending;

// Wakes everyone who waits on the client once releasing_ is set: the reader thread by wake_fd_,
// which stays readable from now on (a kick is drained only before a release), a holder of the
// token waiting in poll() and a sender waiting for room by the shutdown of the socket, and the
// rest by the condition variable.
void zarn_client::wake_all() {
  zarn::signal_wake_fd(wake_fd_);
  shutdown(fd_, SHUT_RDWR);
  cv_.notify_all();
}

// Frees the client once the reader thread has stopped: fails the senders still waiting,
// waits until they have left, and drops whatever is still pending or queued.
void zarn_client::teardown() {
  mu_.lock();
  releasing_ = true;
  wake_all();
  while (users_ > 0) cv_.wait(mu_);
  Pending* p = pending_;
  pending_ = nullptr;
  Event* e = head_;
  head_ = tail_ = nullptr;
  mu_.unlock();
  while (p != nullptr) {
    Pending* next = p->next;
    if (p->async) zarn::free_pending(p);
    p = next;
  }
  while (e != nullptr) {
    Event* next = e->next;
    zarn::free_event(e);
    e = next;
  }
  free_out();
  close(fd_);
  close(wake_fd_);
  delete[] rx_block_;
  zarn_checked_free(checked_);
  delete this;
}

extern "C" int32_t zarn_client_release(zarn_client_type client) noexcept {
  if (client == nullptr) return ZARN_ERR_ARGUMENT;
  if (zarn::t_reader_of == client && zarn::strict()) return ZARN_ERR_CALLBACK_THREAD;
  client->mu_.lock();
  if (client->releasing_ || client->release_deferred_) {
    client->mu_.unlock();
    return ZARN_ERR_RELEASED;
  }
  if (zarn::t_reader_of == client) {
    // Inside one of our own callbacks: the reader thread tears down once it returns.
    client->release_deferred_ = true;
    client->mu_.unlock();
    return ZARN_NO_ERR;
  }
  client->releasing_ = true;
  client->wake_all();
  client->mu_.unlock();
  zarn::join_reader(&client->reader_);
  client->teardown();
  return ZARN_NO_ERR;
}
