// SPDX-License-Identifier: Apache-2.0
// The encoder and decoder: one interpreter over encoded definitions. A message's definition is
// read and checked into a plan (its fields, and for the decoder an index from TLV type to
// field); the encoder and decoder then work from the plan alone. The functions of zarn_codec.h
// read the plan on the stack for every call, so nothing is kept between calls and nothing is
// allocated; those of zarn_checked.h find it in a checked form that zarn_checked.cc built, and
// there the simplest messages have a program too, which encodes them with less to look at.
#include "zarn/zarn_codec.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "interpreter.h"

// The hot path is a few small steps; keeping them in one function keeps them cheap.
#define ZARN_ALWAYS_INLINE inline __attribute__((always_inline))

namespace zarn {
namespace {

constexpr uint32_t kMaxTlvValue = 0xFFFFu;  // what a 16-bit length can say
constexpr uint8_t kHeaderLowBits = 0x3Fu;   // TLV type, or an optional field's distance

// The one table of the integer elements' widths, in the record and on the wire: the plan's
// fields (read_plan) and a type's members (check_type, next_member) both read it. A text and a
// type are no integers: their widths follow the element in the descriptor, and read_plan reads
// them there.
struct Integer {
  Op op;
  uint8_t rec_width;  // 0: the element is no integer
  uint8_t wire_width;
};
struct IntegerRow {
  uint8_t element;
  Integer is;
};
// clang-format off
constexpr IntegerRow kIntegers[] = {
    {ZARN_ELEM_U8,         {kU8,       1, 1}},
    {ZARN_ELEM_U16,        {kU16,      2, 2}},
    {ZARN_ELEM_U32,        {kU32,      4, 4}},
    {ZARN_ELEM_U32_AS_U16, {kU32AsU16, 4, 2}},
};
// clang-format on

// kIntegers by element byte, so that a descriptor costs one load; a byte that names no integer
// has width 0.
constexpr std::array<Integer, 256> index_integers() {
  std::array<Integer, 256> by_byte{};
  for (const IntegerRow& row : kIntegers) by_byte[row.element] = row.is;
  return by_byte;
}
constexpr std::array<Integer, 256> kIntegerOf = index_integers();

inline const Integer& integer_of(uint8_t element) { return kIntegerOf[element]; }

// A type's definition holds only integers, none optional; they lie within the type's record
// and are packed on the wire without TLV headers, in the order of their descriptors.
struct Member {
  Op op;
  uint8_t rec_width;
  uint16_t wire_width;
  uint8_t offset;
  bool last;
};

// Reads the member at *p and moves *p past it; only for a definition that check_type passed.
Member next_member(const uint8_t** p) {
  const uint8_t* at = *p;
  Member m{};
  m.last = (at[0] & ZARN_DESC_LAST) != 0;
  const Integer& e = integer_of(at[1]);  // an integer: check_type passed it
  m.op = e.op;
  m.rec_width = e.rec_width;
  m.wire_width = e.wire_width;
  m.offset = at[2];
  *p = at + 3;
  return m;
}

uint32_t load_member(const Member& m, const uint8_t* rec) {
  switch (m.rec_width) {
    case 1:
      return rec[m.offset];
    case 2:
      return record_load16(rec + m.offset);
    default:
      return record_load32(rec + m.offset);
  }
}

// Checks a type's definition: integers only, none optional, each within the record, and
// together exactly the type's wire size. Out of line: only a type's field needs it, and the
// plan reader that every per-call encode and decode runs is cheaper without it.
[[nodiscard]] __attribute__((noinline)) int32_t check_type(const zarn_idl_type_table_entry& type) {
  const uint8_t* p = type.definition;
  uint32_t wire = 0;
  for (uint32_t i = 0; i < kMaxFields; ++i) {
    const Integer& e = integer_of(p[1]);
    if ((p[0] & ZARN_DESC_OPTIONAL) != 0 || e.rec_width == 0) return ZARN_ERR_ARGUMENT;
    const uint32_t offset = p[2];
    if (e.rec_width > type.record_size || offset > type.record_size - e.rec_width) {
      return ZARN_ERR_ARGUMENT;
    }
    wire += e.wire_width;
    if ((p[0] & ZARN_DESC_LAST) != 0) {
      return wire == type.wire_size ? ZARN_NO_ERR : ZARN_ERR_ARGUMENT;
    }
    p += 3;
  }
  return ZARN_ERR_ARGUMENT;  // too many fields, or no last descriptor
}

[[nodiscard]] int32_t resolve_type(const zarn_idl_type_table_object* table, uint8_t type_index,
                                   uint8_t table_index, const zarn_idl_type_table_entry** out) {
  if (table == nullptr || table->ref_tables == nullptr || table_index > table->ref_table_count) {
    return ZARN_ERR_ARGUMENT;
  }
  const zarn_idl_type_table_object* ref = table->ref_tables[table_index];
  if (ref == nullptr || ref->types == nullptr || type_index >= ref->type_count) {
    return ZARN_ERR_ARGUMENT;
  }
  const zarn_idl_type_table_entry* type = &ref->types[type_index];
  if (type->definition == nullptr || type->wire_size > kMaxTlvValue) return ZARN_ERR_ARGUMENT;
  int32_t rc = check_type(*type);
  if (rc != ZARN_NO_ERR) return rc;
  *out = type;
  return ZARN_NO_ERR;
}

// The encoder's look at a value that may be refused: one that its wire width cannot carry, or
// a text not terminated within its field. Gives a text's length.
[[nodiscard]] ZARN_ALWAYS_INLINE bool check_value(const Field& f, const uint8_t* rec,
                                                  uint32_t* text_len) {
  const uint8_t* at = rec + f.offset;
  switch (f.op) {
    case kU32AsU16:
      return record_load32(at) <= 0xFFFFu;
    case kText: {
      const void* end = std::memchr(at, 0, f.wire + 1u);
      if (end == nullptr) return false;  // not terminated within its field
      *text_len = static_cast<uint32_t>(static_cast<const uint8_t*>(end) - at);
      return true;
    }
    case kType: {
      const uint8_t* p = f.members;
      for (bool last = false; !last;) {
        const Member m = next_member(&p);
        if (m.wire_width < m.rec_width && load_member(m, at) > 0xFFFFu) return false;
        last = m.last;
      }
      return true;
    }
    default:
      return true;
  }
}

// Stores one TLV's value, of len readable bytes, into the field that names it.
[[nodiscard]] ZARN_ALWAYS_INLINE bool decode_value(const Field& f, const uint8_t* value,
                                                   uint32_t len, uint8_t* rec) {
  uint8_t* at = rec + f.offset;
  switch (f.op) {
    case kU8:
      if (len != 1) return false;
      at[0] = value[0];
      break;
    case kU16:
      if (len != 2) return false;
      record_store16(at, wire_load16(value));
      break;
    case kU32:
      if (len != 4) return false;
      record_store32(at, wire_load32(value));
      break;
    case kU32AsU16:
      if (len != 2) return false;
      record_store32(at, wire_load16(value));
      break;
    case kText:
      if (len > f.wire || std::memchr(value, 0, len) != nullptr) return false;
      std::memcpy(at, value, len);
      at[len] = 0;
      break;
    case kType: {
      if (len != f.wire) return false;
      const uint8_t* p = f.members;
      for (bool last = false; !last;) {
        const Member m = next_member(&p);
        const uint32_t v = m.wire_width == 1   ? value[0]
                           : m.wire_width == 2 ? wire_load16(value)
                                               : wire_load32(value);
        if (m.rec_width == 1) {
          at[m.offset] = static_cast<uint8_t>(v);
        } else if (m.rec_width == 2) {
          record_store16(at + m.offset, v);
        } else {
          record_store32(at + m.offset, v);
        }
        value += m.wire_width;  // the members fill exactly len bytes
        last = m.last;
      }
      break;
    }
  }
  if (f.optional()) rec[f.presence_offset()] = 1;
  return true;
}

// In the encoder's table of lengths, which only the first pass's fields have: an optional
// field whose presence byte is 0. No text is this long (at most 255 characters).
constexpr uint16_t kSkipped = 0xFFFF;
constexpr uint32_t kRefused = ~0u;  // no message is this long

// The encoder's first pass: looks at the fields that the plan names as checks, marks in lens
// the optional fields left out and gives each text that goes out its length. Returns the
// length of the TLVs, or kRefused for a value that cannot be sent.
ZARN_ALWAYS_INLINE uint32_t measure(const Plan& p, const uint8_t* rec, uint16_t* lens) {
  uint32_t total = p.fixed_len;
  for (const uint8_t* c = p.checks; *c != kNoField; ++c) {
    const Field& f = p.fields[*c];
    uint32_t text_len = 0;
    if (f.optional()) {
      if (rec[f.presence_offset()] == 0) {
        lens[*c] = kSkipped;
        continue;
      }
      total += kTlvHeaderLen + (f.op == kText ? 0 : f.wire);
    }
    if (f.op >= kU32AsU16 && !check_value(f, rec, &text_len)) return kRefused;
    lens[*c] = static_cast<uint16_t>(text_len);
    total += text_len;
  }
  return total;
}

// The encoder's second pass: writes every field that goes out, into a buffer that the first
// pass found large enough, texts at the lengths it measured.
ZARN_ALWAYS_INLINE void write(const Plan& p, const uint8_t* rec, const uint16_t* lens,
                              uint8_t* out) {
  const Field* const end = p.fields + p.count;
  for (const Field* f = p.fields; f != end; ++f, ++lens) {
    if (f->optional() && *lens == kSkipped) continue;
    const uint8_t* at = rec + f->offset;
    switch (f->op) {
      case kU8:
        put_tlv_header(out, f->tlv_type, 1);
        out[3] = at[0];
        out += kTlvHeaderLen + 1;
        break;
      case kU16:
        put_tlv_header(out, f->tlv_type, 2);
        wire_store16(out + kTlvHeaderLen, record_load16(at));
        out += kTlvHeaderLen + 2;
        break;
      case kU32:
        put_tlv_header(out, f->tlv_type, 4);
        wire_store32(out + kTlvHeaderLen, record_load32(at));
        out += kTlvHeaderLen + 4;
        break;
      case kU32AsU16:
        put_tlv_header(out, f->tlv_type, 2);
        wire_store16(out + kTlvHeaderLen, record_load32(at));
        out += kTlvHeaderLen + 2;
        break;
      case kText: {
        const uint32_t n = *lens;
        put_tlv_header(out, f->tlv_type, n);
        std::memcpy(out + kTlvHeaderLen, at, n);
        out += kTlvHeaderLen + n;
        break;
      }
      case kType: {
        put_tlv_header(out, f->tlv_type, f->wire);
        uint8_t* o = out + kTlvHeaderLen;
        const uint8_t* m_at = f->members;
        for (bool last = false; !last;) {
          const Member m = next_member(&m_at);
          const uint32_t v = load_member(m, at);
          if (m.wire_width == 1) {
            o[0] = static_cast<uint8_t>(v);
          } else if (m.wire_width == 2) {
            wire_store16(o, v);
          } else {
            wire_store32(o, v);
          }
          o += m.wire_width;
          last = m.last;
        }
        out += kTlvHeaderLen + f->wire;
        break;
      }
    }
  }
}

// Encodes a record of the plan's message, once the message is found and the record's size
// checked; out may be null to size only. Nothing is written until the first pass has checked
// the whole record, and the second writes exactly the lengths that the first measured, so a
// record changed between the passes cannot make it write more.
[[nodiscard]] ZARN_ALWAYS_INLINE int32_t encode(const Plan& p, const uint8_t* rec, uint8_t* out,
                                                uint32_t out_cap, uint32_t* out_len) {
  uint16_t lens[kMaxFields];
  const uint32_t total = measure(p, rec, lens);
  if (total == kRefused) return ZARN_ERR_ARGUMENT;
  if (total > p.max_wire_len) return ZARN_ERR_TOO_LONG;
  if (out != nullptr) {
    if (total > out_cap) return ZARN_ERR_TOO_LONG;
    write(p, rec, lens, out);
  }
  *out_len = total;
  return ZARN_NO_ERR;
}

// Writes the TLVs of a program's integers from s up to end, from out on; gives the end of the
// last.
ZARN_ALWAYS_INLINE uint8_t* put_integers(const Put* s, const Put* end, const uint8_t* rec,
                                         uint8_t* out) {
  for (; s != end; ++s) {
    const uint8_t* at = rec + s->offset;
    std::memcpy(out, s->header, sizeof s->header);
    if (s->op == kU8) {
      out[kTlvHeaderLen] = at[0];
      out += kTlvHeaderLen + 1;
    } else if (s->op == kU16) {
      wire_store16(out + kTlvHeaderLen, record_load16(at));
      out += kTlvHeaderLen + 2;
    } else {
      wire_store32(out + kTlvHeaderLen, record_load32(at));
      out += kTlvHeaderLen + 4;
    }
  }
  return out;
}

// Encodes a record of a programmed message of the checked form, once it is found and the
// record's size checked, with the results and bytes that encode gives from its plan: its one
// text is measured before the first byte is written, and written at the length measured.
[[nodiscard]] ZARN_ALWAYS_INLINE int32_t run_program(const Message& m, const uint8_t* rec,
                                                     uint8_t* out, uint32_t out_cap,
                                                     uint32_t* out_len) {
  const Program& g = m.program;
  const uint8_t* text = rec + g.text_offset;
  const void* nul = std::memchr(text, 0, g.text_room);
  if (nul == nullptr) return ZARN_ERR_ARGUMENT;  // not terminated within its field
  const uint32_t text_len = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - text);
  const uint32_t total = m.plan.fixed_len + text_len;  // at most max_wire_len
  if (out != nullptr) {
    if (total > out_cap) return ZARN_ERR_TOO_LONG;
    // Read before the first byte is written, which the compiler has to assume may change them.
    const Put* const after_text = g.after_text;
    const Put* const end = g.end;
    const uint8_t text_type = g.text_type;
    // The integers before the text; then those after it, behind where the text's TLV goes.
    uint8_t* text_out = put_integers(g.puts, after_text, rec, out);
    if (after_text != end) {
      put_integers(after_text, end, rec, text_out + kTlvHeaderLen + text_len);
    }
    put_tlv_header(text_out, text_type, text_len);
    std::memcpy(text_out + kTlvHeaderLen, text, text_len);
  }
  *out_len = total;
  return ZARN_NO_ERR;
}

// Decodes TLVs into a zero-filled record, in one pass over them; the field of a TLV type is
// found through the plan's index. On failure the record may hold part of the message: the
// caller clears it.
[[nodiscard]] ZARN_ALWAYS_INLINE int32_t decode(const Plan& p, const uint8_t* wire,
                                                uint32_t wire_len, uint8_t* rec) {
  uint64_t seen = 0;
  while (wire_len != 0) {
    if (wire_len < kTlvHeaderLen) return ZARN_ERR_MALFORMED;  // header cut short
    const uint8_t type = wire[0];
    const uint32_t len = wire_load16(wire + 1);
    wire += kTlvHeaderLen;
    wire_len -= kTlvHeaderLen;
    if (len > wire_len) return ZARN_ERR_MALFORMED;  // value runs past the message
    const uint8_t* value = wire;
    wire += len;
    wire_len -= len;

    const uint32_t i = type < p.index_span ? p.index_of[type] : kNoField;
    if (i == kNoField) continue;  // a TLV this definition does not name
    const uint64_t bit = uint64_t{1} << i;
    if ((seen & bit) != 0) return ZARN_ERR_MALFORMED;  // the same TLV twice
    seen |= bit;
    if (!decode_value(p.fields[i], value, len, rec)) return ZARN_ERR_MALFORMED;
  }
  return (seen & p.mandatory) == p.mandatory ? ZARN_NO_ERR : ZARN_ERR_MALFORMED;
}

// The message-table entry of a message that the arguments of a per-call function name.
[[nodiscard]] ZARN_ALWAYS_INLINE int32_t find_message(const zarn_idl_service_object* service,
                                                      uint32_t kind, uint32_t msg_id,
                                                      uint32_t record_len,
                                                      const zarn_idl_msg_id_entry** id,
                                                      const zarn_idl_msg_table_entry** msg) {
  int32_t rc = find(service, kind, msg_id, id, msg);
  if (rc != ZARN_NO_ERR) return rc;
  if (record_len != (*msg)->record_size) return ZARN_ERR_ARGUMENT;
  return ZARN_NO_ERR;
}

// The message of a checked form that a kind and an id name, as the form keeps it: it may hold
// the error of a broken entry or definition (its status).
[[nodiscard]] ZARN_ALWAYS_INLINE int32_t lookup(const zarn_checked_service* form, uint32_t kind,
                                                uint32_t msg_id, const Message** out) {
  if (form == nullptr || kind > ZARN_KIND_INDICATION) return ZARN_ERR_ARGUMENT;
  const Kind& k = form->kinds[kind];
  for (const Message* m = k.msgs; m != k.end; ++m) {
    if (m->msg_id != msg_id) continue;
    *out = m;
    return ZARN_NO_ERR;
  }
  return form->missing[kind];
}

// The message of a checked form that encode and decode may use, once looked up: 0, or the error
// of its entry, of its definition or of a record of another size.
[[nodiscard]] ZARN_ALWAYS_INLINE int32_t usable(const Message& m, uint32_t record_len) {
  if (m.status != ZARN_NO_ERR) return m.status;  // its entry's error first: see read_message
  if (record_len != m.record_size) return ZARN_ERR_ARGUMENT;
  return ZARN_NO_ERR;
}

// The checked form's encoder for a message without a program; out of line, so that the calls
// that run a program do not set up for it.
[[nodiscard]] __attribute__((noinline)) int32_t encode_plan(const Plan& p, const uint8_t* rec,
                                                            uint8_t* out, uint32_t out_cap,
                                                            uint32_t* out_len) {
  return encode(p, rec, out, out_cap, out_len);
}

}  // namespace

int32_t locate(const zarn_idl_service_object* service, const zarn_idl_msg_id_entry& id,
               const zarn_idl_msg_table_entry** msg_out) noexcept {
  const zarn_idl_type_table_object* table = service->type_table;
  if (table == nullptr || table->msgs == nullptr || id.msg_index >= table->msg_count) {
    return ZARN_ERR_ARGUMENT;
  }
  *msg_out = &table->msgs[id.msg_index];
  return ZARN_NO_ERR;
}

int32_t find(const zarn_idl_service_object* service, uint32_t kind, uint32_t msg_id,
             const zarn_idl_msg_id_entry** id_out,
             const zarn_idl_msg_table_entry** msg_out) noexcept {
  if (service == nullptr || kind > ZARN_KIND_INDICATION) return ZARN_ERR_ARGUMENT;
  const zarn_idl_msg_id_entry* ids = service->msg_id_tables[kind];
  const uint16_t count = service->msg_counts[kind];
  if (count != 0 && ids == nullptr) return ZARN_ERR_ARGUMENT;
  const zarn_idl_msg_id_entry* id = nullptr;
  for (uint16_t i = 0; i < count; ++i) {
    if (ids[i].msg_id == msg_id) {
      id = &ids[i];
      break;
    }
  }
  if (id == nullptr) return ZARN_ERR_UNKNOWN_MSG;
  const zarn_idl_msg_table_entry* msg = nullptr;
  const int32_t rc = locate(service, *id, &msg);
  if (rc != ZARN_NO_ERR) return rc;
  if (id_out != nullptr) *id_out = id;
  if (msg_out != nullptr) *msg_out = msg;
  return ZARN_NO_ERR;
}

int32_t read_plan(const zarn_idl_service_object* service, const zarn_idl_msg_table_entry& msg,
                  Field* fields, uint8_t* checks, uint8_t* index_of, Plan* plan) noexcept {
  const uint8_t* p = msg.definition;
  if (p == nullptr) return ZARN_ERR_ARGUMENT;
  if (index_of != nullptr) std::memset(index_of, kNoField, kIndexRoom);
  uint32_t check_count = 0;
  uint32_t fixed_len = 0;
  uint32_t index_span = 0;
  uint64_t optional_fields = 0;
  for (uint32_t i = 0; i < kMaxFields; ++i) {
    Field& f = fields[i];
    const uint8_t header = *p++;
    const uint32_t distance = header & kHeaderLowBits;
    const bool optional = (header & ZARN_DESC_OPTIONAL) != 0;
    f.tlv_type = static_cast<uint8_t>(distance);
    if (optional) f.tlv_type = *p++;
    const uint8_t element = p[0];
    f.offset = p[1];
    f.members = nullptr;
    p += 2;
    uint64_t rec_width;
    switch (element) {
      case ZARN_ELEM_TEXT:
        f.op = kText;
        f.wire = *p++;  // its maximum length; the record adds a terminator
        rec_width = f.wire + 1u;
        break;
      case ZARN_ELEM_TYPE: {
        const zarn_idl_type_table_entry* type = nullptr;
        int32_t rc = resolve_type(service->type_table, p[0], p[1], &type);
        if (rc != ZARN_NO_ERR) return rc;
        f.op = kType;
        f.members = type->definition;
        f.wire = static_cast<uint16_t>(type->wire_size);  // at most kMaxTlvValue
        rec_width = type->record_size;
        p += 2;
        break;
      }
      default: {
        const Integer& e = integer_of(element);
        if (e.rec_width == 0) return ZARN_ERR_ARGUMENT;  // no element this reader knows
        f.op = e.op;
        f.wire = e.wire_width;
        rec_width = e.rec_width;
        break;
      }
    }
    if (f.offset + rec_width > msg.record_size) return ZARN_ERR_ARGUMENT;
    f.presence = 0;
    if (optional) {
      if (distance == 0 || distance > f.offset) return ZARN_ERR_ARGUMENT;
      f.presence = static_cast<uint8_t>(f.offset - distance + 1);
      optional_fields |= uint64_t{1} << i;
    } else {
      fixed_len += kTlvHeaderLen + (f.op == kText ? 0 : f.wire);
    }
    if (optional || f.op >= kU32AsU16) checks[check_count++] = static_cast<uint8_t>(i);
    if (index_of != nullptr) {
      // A type that two descriptors share names the first of them.
      if (index_of[f.tlv_type] == kNoField) index_of[f.tlv_type] = static_cast<uint8_t>(i);
      if (f.tlv_type >= index_span) index_span = f.tlv_type + 1u;
    }
    if ((header & ZARN_DESC_LAST) != 0) {
      const uint32_t count = i + 1;
      checks[check_count] = kNoField;
      plan->fields = fields;
      plan->count = count;
      plan->checks = checks;
      plan->fixed_len = fixed_len;
      plan->index_of = index_of;
      plan->index_span = index_span;
      const uint64_t all = count == kMaxFields ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
      plan->mandatory = all & ~optional_fields;
      return ZARN_NO_ERR;
    }
  }
  return ZARN_ERR_ARGUMENT;  // too many fields, or no last descriptor
}

uint32_t type_length(const uint8_t* members) noexcept {
  uint32_t len = 3;
  while ((members[len - 3] & ZARN_DESC_LAST) == 0) len += 3;
  return len;
}

}  // namespace zarn

extern "C" int32_t zarn_codec_find(const zarn_idl_service_object* service, uint32_t kind,
                                   uint32_t msg_id, const zarn_idl_msg_id_entry** id_out,
                                   const zarn_idl_msg_table_entry** msg_out) noexcept {
  return zarn::find(service, kind, msg_id, id_out, msg_out);
}

extern "C" __attribute__((flatten)) int32_t zarn_encode(const zarn_idl_service_object* service,
                                                        uint32_t kind, uint32_t msg_id,
                                                        const void* record, uint32_t record_len,
                                                        void* out, uint32_t out_cap,
                                                        uint32_t* out_len) noexcept {
  if (record == nullptr || out_len == nullptr) return ZARN_ERR_ARGUMENT;
  const zarn_idl_msg_id_entry* id = nullptr;
  const zarn_idl_msg_table_entry* msg = nullptr;
  int32_t rc = zarn::find_message(service, kind, msg_id, record_len, &id, &msg);
  if (rc != ZARN_NO_ERR) return rc;
  zarn::Field fields[zarn::kMaxFields];
  uint8_t checks[zarn::kMaxFields + 1];
  zarn::Plan plan{};
  plan.max_wire_len = id->max_wire_len;
  rc = zarn::read_plan(service, *msg, fields, checks, nullptr, &plan);
  if (rc != ZARN_NO_ERR) return rc;
  return zarn::encode(plan, static_cast<const uint8_t*>(record), static_cast<uint8_t*>(out),
                      out_cap, out_len);
}

extern "C" __attribute__((flatten)) int32_t zarn_decode(const zarn_idl_service_object* service,
                                                        uint32_t kind, uint32_t msg_id,
                                                        const void* wire, uint32_t wire_len,
                                                        void* record,
                                                        uint32_t record_len) noexcept {
  if (record == nullptr) return ZARN_ERR_ARGUMENT;
  uint8_t* rec = static_cast<uint8_t*>(record);
  std::memset(rec, 0, record_len);
  if (wire == nullptr && wire_len != 0) return ZARN_ERR_ARGUMENT;
  const zarn_idl_msg_id_entry* id = nullptr;
  const zarn_idl_msg_table_entry* msg = nullptr;
  int32_t rc = zarn::find_message(service, kind, msg_id, record_len, &id, &msg);
  if (rc != ZARN_NO_ERR) return rc;
  zarn::Field fields[zarn::kMaxFields];
  uint8_t checks[zarn::kMaxFields + 1];
  uint8_t index_of[zarn::kIndexRoom];
  zarn::Plan plan{};
  plan.max_wire_len = id->max_wire_len;
  rc = zarn::read_plan(service, *msg, fields, checks, index_of, &plan);
  if (rc != ZARN_NO_ERR) return rc;
  rc = zarn::decode(plan, static_cast<const uint8_t*>(wire), wire_len, rec);
  if (rc != ZARN_NO_ERR) std::memset(rec, 0, record_len);
  return rc;
}

extern "C" int32_t zarn_checked_find(const zarn_checked_service* checked, uint32_t kind,
                                     uint32_t msg_id, const zarn_checked_msg** msg_out) noexcept {
  const zarn::Message* m = nullptr;
  const int32_t rc = zarn::lookup(checked, kind, msg_id, &m);
  if (rc != ZARN_NO_ERR) return rc;
  if (m->found != ZARN_NO_ERR) return m->found;
  if (msg_out != nullptr) *msg_out = m;
  return ZARN_NO_ERR;
}

extern "C" int32_t zarn_checked_encode(const zarn_checked_service* checked, uint32_t kind,
                                       uint32_t msg_id, const void* record, uint32_t record_len,
                                       void* out, uint32_t out_cap, uint32_t* out_len) noexcept {
  if (record == nullptr || out_len == nullptr) return ZARN_ERR_ARGUMENT;
  const zarn::Message* m = nullptr;
  int32_t rc = zarn::lookup(checked, kind, msg_id, &m);
  if (rc != ZARN_NO_ERR) return rc;
  const uint8_t* rec = static_cast<const uint8_t*>(record);
  uint8_t* o = static_cast<uint8_t*>(out);
  if (record_len == m->program_record) return zarn::run_program(*m, rec, o, out_cap, out_len);
  rc = zarn::usable(*m, record_len);
  if (rc != ZARN_NO_ERR) return rc;
  return zarn::encode_plan(m->plan, rec, o, out_cap, out_len);
}

extern "C" int32_t zarn_checked_decode(const zarn_checked_service* checked, uint32_t kind,
                                       uint32_t msg_id, const void* wire, uint32_t wire_len,
                                       void* record, uint32_t record_len) noexcept {
  if (record == nullptr) return ZARN_ERR_ARGUMENT;
  uint8_t* rec = static_cast<uint8_t*>(record);
  std::memset(rec, 0, record_len);
  if (wire == nullptr && wire_len != 0) return ZARN_ERR_ARGUMENT;
  const zarn::Message* m = nullptr;
  int32_t rc = zarn::lookup(checked, kind, msg_id, &m);
  if (rc == ZARN_NO_ERR) rc = zarn::usable(*m, record_len);
  if (rc != ZARN_NO_ERR) return rc;
  rc = zarn::decode(m->plan, static_cast<const uint8_t*>(wire), wire_len, rec);
  if (rc != ZARN_NO_ERR) std::memset(rec, 0, record_len);
  return rc;
}
