// SPDX-License-Identifier: Apache-2.0
// The C interface of vesk/follow.h: each function checks its arguments, then delegates.
#include "follower.h"

using vesk_follow::Follower;

namespace {

// The opaque pointer is only ever a Follower.
Follower* from(vesk_follower* f) { return reinterpret_cast<Follower*>(f); }
// Keeps the const of vesk_follow_fd()'s argument, so only const members of Follower can be reached
// through it.
const Follower* from(const vesk_follower* f) { return reinterpret_cast<const Follower*>(f); }

}  // namespace

extern "C" vesk_follow_status vesk_follow_open(vesk_follower** follower_out) noexcept {
  if (follower_out == nullptr) return VESK_FOLLOW_INVALID;
  Follower* f = nullptr;
  const vesk_follow_status rc = Follower::open(&f);
  // The caller's pointer is written on success only; until then the result stays in the local f.
  if (rc == VESK_FOLLOW_OK) *follower_out = reinterpret_cast<vesk_follower*>(f);
  return rc;
}

extern "C" int vesk_follow_fd(const vesk_follower* follower) noexcept {
  return follower == nullptr ? -1 : from(follower)->fd();
}

extern "C" vesk_follow_status vesk_follow_add(vesk_follower* follower, const char* service_name,
                                              uint32_t instance_id, int32_t* id_out) noexcept {
  // Only id_out is checked here, because Follower::add() writes through it unchecked; the name's
  // null, empty and length checks are made there.
  if (follower == nullptr || id_out == nullptr) return VESK_FOLLOW_INVALID;
  return from(follower)->add(service_name, instance_id, id_out);
}

extern "C" vesk_follow_status vesk_follow_remove(vesk_follower* follower, int32_t id) noexcept {
  if (follower == nullptr) return VESK_FOLLOW_INVALID;
  return from(follower)->remove(id);
}

extern "C" vesk_follow_status vesk_follow_next(vesk_follower* follower,
                                               vesk_follow_event* event_out) noexcept {
  // The check must precede next(), which takes the event off the queue before it fills *event_out.
  if (follower == nullptr || event_out == nullptr) return VESK_FOLLOW_INVALID;
  return from(follower)->next(event_out);
}

extern "C" vesk_follow_status vesk_follow_close(vesk_follower* follower) noexcept {
  if (follower == nullptr) return VESK_FOLLOW_INVALID;
  // Joins the scheduler, which ends only once every handle is freed and no task is running, then
  // deletes the follower. Nothing may use the pointer afterwards, hence the constant result.
  from(follower)->close();
  return VESK_FOLLOW_OK;
}
