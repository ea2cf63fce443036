/* SPDX-License-Identifier: Apache-2.0 */
// The fields of one thing the notifier service did, after its kind and its connection, as one
// list: the simulator's Event (notifier_service.h), the test kit's record of it and the kit's
// wire encoding are all written from it. X(type, name, wire) names a field's C++ type, its name
// and how the kit's wire carries it (the u32, i32, u16, flag or text of its Out and In).
//
// VESK_SIM_SEEN_FIELDS are the ones that the kit's public vesk::testing::Seen has too, in the
// same order; Seen itself stays written out (it is the kit's ABI) and a compile-time check in
// the kit ties it to this list.
#ifndef VESK_SIM_EVENT_FIELDS_H
#define VESK_SIM_EVENT_FIELDS_H

#define VESK_SIM_SEEN_FIELDS(X)                                                                \
  X(std::string, service, text)    /* the service named by the request or the indication */    \
  X(uint32_t, state, u32)          /* the state answered, announced or acknowledged */         \
  X(bool, state_valid, flag)       /* whether the answer or indication carried the state */    \
  X(uint16_t, transaction_id, u16) /* of an indication, or of the one an ack names */          \
  X(bool, matched, flag)           /* an acknowledgement that matched an unacknowledged one */ \
  X(uint32_t, result, u32)         /* the common response that answered the request */         \
  X(uint32_t, error, u32)                                                                      \
  X(int32_t, status, i32) /* a malformed request's decode status; the zarn result of a send */

// Every field, in the order the kit's wire sends them.
#define VESK_SIM_EVENT_FIELDS(X)                         \
  X(uint32_t, msg_id, u32) /* 0 for connection events */ \
  VESK_SIM_SEEN_FIELDS(X)                                \
  X(std::string, detail, text) /* why a request was refused as malformed */

#endif  // VESK_SIM_EVENT_FIELDS_H
