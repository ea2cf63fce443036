// SPDX-License-Identifier: Apache-2.0
// Building the checked form of a service's definitions (zarn_checked.h): every message read
// and checked once into a plan, and the simplest also into a program for the encoder, laid out
// in one allocation with everything they read. The calls that run plans and programs are beside
// the interpreter, in zarn_codec.cc.
#include "zarn_checked.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

#include "interpreter.h"

namespace zarn {
namespace {

static_assert(std::is_trivially_destructible<Message>::value &&
                  std::is_trivially_destructible<zarn_checked_service>::value,
              "the form is freed as one block");

// A message as read from the service, before it is copied into the form.
struct Reading {
  int32_t found = ZARN_NO_ERR;
  int32_t status = ZARN_NO_ERR;
  uint32_t record_size = 0;
  uint32_t type_bytes = 0;   // the descriptors of the types its fields refer to
  uint32_t check_bytes = 0;  // the encoder's checks, with the kNoField that ends them
  bool programmed = false;   // it has a program
  uint32_t put_count = 0;    // of its program
  Plan plan{};               // its parts point into the arrays below
  Field fields[kMaxFields];
  uint8_t checks[kMaxFields + 1];
  uint8_t index_of[kIndexRoom];
};

// Whether a plan's message has a program (see Program), and how many puts it takes.
bool programmable(const Plan& plan, uint32_t max_wire_len, uint32_t* put_count) {
  uint32_t texts = 0;
  uint32_t largest = plan.fixed_len;
  for (uint32_t i = 0; i < plan.count; ++i) {
    const Field& f = plan.fields[i];
    if (f.optional() || (f.op != kU8 && f.op != kU16 && f.op != kU32 && f.op != kText)) {
      return false;
    }
    if (f.op == kText) {
      ++texts;
      largest += f.wire;
    }
  }
  if (texts != 1 || largest > max_wire_len) return false;
  *put_count = plan.count - 1;
  return true;
}

// The program of a programmable plan's message, its puts written to room for put_count of them.
Program make_program(const Plan& plan, Put* puts) {
  Program g{};
  g.puts = puts;
  Put* next = puts;
  for (uint32_t i = 0; i < plan.count; ++i) {
    const Field& f = plan.fields[i];
    if (f.op == kText) {
      g.after_text = next;
      g.text_type = f.tlv_type;
      g.text_offset = f.offset;
      g.text_room = static_cast<uint16_t>(f.wire + 1u);
      continue;
    }
    const uint8_t len = static_cast<uint8_t>(f.wire);  // an integer's width
    *next++ = Put{{f.tlv_type, len, 0, 0}, f.op, f.offset};
  }
  g.end = next;
  return g;
}

void read_message(const zarn_idl_service_object* service, const zarn_idl_msg_id_entry& id,
                  Reading* r) {
  const zarn_idl_msg_table_entry* msg = nullptr;
  r->found = locate(service, id, &msg);
  if (r->found != ZARN_NO_ERR) {
    r->status = r->found;  // an encode or decode of it fails as its lookup does
    return;
  }
  r->record_size = msg->record_size;
  r->status = read_plan(service, *msg, r->fields, r->checks, r->index_of, &r->plan);
  if (r->status != ZARN_NO_ERR) {
    r->plan = Plan{};  // a broken message keeps nothing
    return;
  }
  for (uint32_t i = 0; i < r->plan.count; ++i) {
    if (r->fields[i].op == kType) r->type_bytes += type_length(r->fields[i].members);
  }
  while (r->checks[r->check_bytes++] != kNoField) {
  }
  r->programmed = programmable(r->plan, id.max_wire_len, &r->put_count);
}

// The form's one block, handed out in order. Without a block it only counts, so that the same
// walk first measures the form and then lays it out; a walk that asks for more than the block
// holds (a service that changed between the two) gets null.
class Room {
 public:
  Room(uint8_t* block, size_t size) : block_(block), size_(size) {}
  bool counting() const { return block_ == nullptr; }
  size_t used() const { return used_; }

  template <typename T>
  T* take(size_t n) {
    const size_t at = (used_ + alignof(T) - 1) & ~(alignof(T) - 1);
    used_ = at + n * sizeof(T);
    if (block_ == nullptr || used_ > size_) return nullptr;
    return reinterpret_cast<T*>(block_ + at);
  }

 private:
  uint8_t* const block_;
  const size_t size_;
  size_t used_ = 0;
};

// Copies a message that was read into room taken for it, with its own copies of its types'
// descriptors, its checks and its index. False when the room ran out.
bool place(const zarn_idl_msg_id_entry& id, const Reading& r, Room* room, Message* m) {
  const uint32_t count = r.plan.count;
  const uint32_t span = r.plan.index_span;
  Field* fields = room->take<Field>(count);
  uint8_t* types = room->take<uint8_t>(r.type_bytes);
  uint8_t* checks = room->take<uint8_t>(r.check_bytes);
  uint8_t* index_of = room->take<uint8_t>(span);
  Put* puts = room->take<Put>(r.put_count);
  if (room->counting()) return true;
  if (m == nullptr || (fields == nullptr && count != 0) ||
      (types == nullptr && r.type_bytes != 0) || (checks == nullptr && r.check_bytes != 0) ||
      (index_of == nullptr && span != 0) || (puts == nullptr && r.put_count != 0)) {
    return false;
  }
  m->record_size = r.record_size;
  m->max_wire_len = id.max_wire_len;
  m->msg_id = id.msg_id;
  m->found = r.found;
  m->status = r.status;
  if (count != 0) std::memcpy(fields, r.fields, count * sizeof(Field));
  for (uint32_t i = 0; i < count; ++i) {
    if (fields[i].op != kType) continue;
    const uint32_t len = type_length(fields[i].members);
    std::memcpy(types, fields[i].members, len);
    fields[i].members = types;
    types += len;
  }
  if (r.check_bytes != 0) std::memcpy(checks, r.checks, r.check_bytes);
  if (span != 0) std::memcpy(index_of, r.index_of, span);
  m->plan = r.plan;
  m->plan.fields = fields;
  m->plan.checks = checks;
  m->plan.index_of = index_of;
  m->plan.max_wire_len = id.max_wire_len;
  m->program_record = uint64_t{UINT32_MAX} + 1;
  if (r.programmed) {
    m->program = make_program(m->plan, puts);
    m->program_record = r.record_size;
  }
  return true;
}

// Reads every message of the service into room: the form itself first, then the messages of
// each kind, then what each message's plan reads. Counting, it only measures.
bool lay_out(const zarn_idl_service_object* service, Room* room, zarn_checked_service** out) {
  zarn_checked_service* form = room->take<zarn_checked_service>(1);
  if (form != nullptr) form = new (form) zarn_checked_service{};
  const zarn_idl_msg_id_entry* ids[ZARN_KIND_INDICATION + 1];
  uint32_t counts[ZARN_KIND_INDICATION + 1];
  Message* msgs[ZARN_KIND_INDICATION + 1];
  for (uint32_t kind = 0; kind <= ZARN_KIND_INDICATION; ++kind) {
    ids[kind] = service->msg_id_tables[kind];
    counts[kind] = ids[kind] != nullptr ? service->msg_counts[kind] : 0;
    msgs[kind] = room->take<Message>(counts[kind]);
    if (form != nullptr) {
      const bool usable = ids[kind] != nullptr || service->msg_counts[kind] == 0;
      form->kinds[kind] = Kind{msgs[kind], msgs[kind] + counts[kind]};
      form->missing[kind] = usable ? ZARN_ERR_UNKNOWN_MSG : ZARN_ERR_ARGUMENT;
    }
  }
  if (!room->counting() && form == nullptr) return false;
  Reading r;
  for (uint32_t kind = 0; kind <= ZARN_KIND_INDICATION; ++kind) {
    for (uint32_t i = 0; i < counts[kind]; ++i) {
      const zarn_idl_msg_id_entry& id = ids[kind][i];
      r = Reading{};
      read_message(service, id, &r);
      Message* m = nullptr;
      if (msgs[kind] != nullptr) m = new (&msgs[kind][i]) Message{};
      if (!place(id, r, room, m)) return false;
    }
  }
  if (out != nullptr) *out = form;
  return true;
}

}  // namespace
}  // namespace zarn

extern "C" int32_t zarn_checked_build(const zarn_idl_service_object* service,
                                      zarn_checked_service** out) noexcept {
  if (service == nullptr || out == nullptr) return ZARN_ERR_ARGUMENT;
  zarn::Room measure(nullptr, 0);
  zarn::lay_out(service, &measure, nullptr);
  uint8_t* block = static_cast<uint8_t*>(::operator new(measure.used(), std::nothrow));
  if (block == nullptr) return ZARN_ERR_NO_MEMORY;
  zarn::Room room(block, measure.used());
  zarn_checked_service* form = nullptr;
  if (!zarn::lay_out(service, &room, &form)) {
    ::operator delete(block);
    return ZARN_ERR_ARGUMENT;  // the service changed while it was read
  }
  *out = form;  // at the start of the block
  return ZARN_NO_ERR;
}

extern "C" void zarn_checked_free(zarn_checked_service* checked) noexcept {
  ::operator delete(checked);
}
