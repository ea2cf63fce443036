// SPDX-License-Identifier: Apache-2.0
// The encoder and decoder: one interpreter over encoded definitions. Each call reads the
// message's definition exactly once, into a table of fields on the stack, and checks every
// descriptor as it reads it; the rest of the call works from that table. A definition is
// constant data, so nothing is cached between calls and nothing is allocated.
#include "zarn/zarn_codec.h"

#include <cstddef>
#include <cstring>

// The hot path is a few small steps; keeping them in one function keeps them cheap.
#define ZARN_ALWAYS_INLINE inline __attribute__((always_inline))

namespace zarn {
namespace {

constexpr uint32_t kTlvHeaderLen = 3;       // type, then a 16-bit length
constexpr uint32_t kMaxFields = 64;         // one bit each in the decoder's set of seen fields
constexpr uint32_t kMaxTlvValue = 0xFFFFu;  // what a 16-bit length can say
constexpr uint8_t kHeaderLowBits = 0x3Fu;   // TLV type, or an optional field's distance

// What a descriptor's element byte says a field is; the integers by their widths in the
// record and on the wire.
enum Op : uint8_t { kU8, kU16, kU32, kU32AsU16, kText, kType };

// One descriptor, read and checked. Every width and limit of a field comes from here, never
// from the wire.
struct Field {
  uint8_t tlv_type;
  Op op;
  uint8_t offset;       // of the value in the record
  uint8_t presence;     // an optional field's presence byte: its offset plus 1; else 0
  uint8_t type_index;   // kType: the type in its table
  uint8_t table_index;  // kType: the table in the ref_tables of the message's table
  uint16_t wire;        // integer and type: the exact value length; text: its maximum

  bool optional() const { return presence != 0; }
  uint32_t presence_offset() const { return presence - 1u; }
};
static_assert(sizeof(Field) == 8, "a field is read back on every TLV");

// An integer element's op and widths, or false for an element that is no integer.
bool integer_op(uint8_t element, Op* op, uint8_t* rec_width, uint16_t* wire_width) {
  switch (element) {
    case ZARN_ELEM_U8:
      *op = kU8;
      *rec_width = 1;
      *wire_width = 1;
      return true;
    case ZARN_ELEM_U16:
      *op = kU16;
      *rec_width = 2;
      *wire_width = 2;
      return true;
    case ZARN_ELEM_U32:
      *op = kU32;
      *rec_width = 4;
      *wire_width = 4;
      return true;
    case ZARN_ELEM_U32_AS_U16:
      *op = kU32AsU16;
      *rec_width = 4;
      *wire_width = 2;
      return true;
    default:
      return false;
  }
}

uint32_t load16(const uint8_t* at) {
  uint16_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

uint32_t load32(const uint8_t* at) {
  uint32_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

void store16(uint8_t* at, uint32_t value) {
  const uint16_t v = static_cast<uint16_t>(value);
  std::memcpy(at, &v, sizeof v);
}

void store32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, sizeof value); }

// Wire integers are little-endian whatever the host's byte order.
uint32_t le16(const uint8_t* at) { return at[0] | (static_cast<uint32_t>(at[1]) << 8); }

uint32_t le32(const uint8_t* at) {
  return at[0] | (static_cast<uint32_t>(at[1]) << 8) | (static_cast<uint32_t>(at[2]) << 16) |
         (static_cast<uint32_t>(at[3]) << 24);
}

void put_le16(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

void put_le32(uint8_t* at, uint32_t value) {
  put_le16(at, value);
  put_le16(at + 2, value >> 16);
}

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
  Member m;
  m.last = (at[0] & ZARN_DESC_LAST) != 0;
  integer_op(at[1], &m.op, &m.rec_width, &m.wire_width);
  m.offset = at[2];
  *p = at + 3;
  return m;
}

uint32_t load_member(const Member& m, const uint8_t* rec) {
  switch (m.rec_width) {
    case 1:
      return rec[m.offset];
    case 2:
      return load16(rec + m.offset);
    default:
      return load32(rec + m.offset);
  }
}

// Checks a type's definition: integers only, none optional, each within the record, and
// together exactly the type's wire size.
[[nodiscard]] int32_t check_type(const zarn_idl_type_table_entry& type) {
  const uint8_t* p = type.definition;
  uint32_t wire = 0;
  for (uint32_t i = 0; i < kMaxFields; ++i) {
    Op op;
    uint8_t rec_width = 0;
    uint16_t wire_width = 0;
    if ((p[0] & ZARN_DESC_OPTIONAL) != 0 || !integer_op(p[1], &op, &rec_width, &wire_width)) {
      return ZARN_ERR_ARGUMENT;
    }
    const uint32_t offset = p[2];
    if (rec_width > type.record_size || offset > type.record_size - rec_width) {
      return ZARN_ERR_ARGUMENT;
    }
    wire += wire_width;
    if ((p[0] & ZARN_DESC_LAST) != 0) {
      return wire == type.wire_size ? ZARN_NO_ERR : ZARN_ERR_ARGUMENT;
    }
    p += 3;
  }
  return ZARN_ERR_ARGUMENT;  // too many fields, or no last descriptor
}

[[nodiscard]] int32_t resolve_type(const zarn_idl_type_table_object* table, uint8_t type_index,
                                   uint8_t table_index, const zarn_idl_type_table_entry** out) {
  if (table->ref_tables == nullptr || table_index > table->ref_table_count) {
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

// The type of a field that read_fields resolved and checked.
const zarn_idl_type_table_entry& type_of(const zarn_idl_type_table_object* table, const Field& f) {
  return table->ref_tables[f.table_index]->types[f.type_index];
}

// A message as the tables describe it.
struct Message {
  const zarn_idl_msg_id_entry* id;
  const uint8_t* definition;
  const zarn_idl_type_table_object* table;
  uint32_t record_size;
};

[[nodiscard]] ZARN_ALWAYS_INLINE int32_t find(const zarn_idl_service_object* service, uint32_t kind,
                                              uint32_t msg_id, const zarn_idl_msg_id_entry** id_out,
                                              const zarn_idl_msg_table_entry** msg_out) {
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
  const zarn_idl_type_table_object* table = service->type_table;
  if (table == nullptr || table->msgs == nullptr || id->msg_index >= table->msg_count) {
    return ZARN_ERR_ARGUMENT;
  }
  if (id_out != nullptr) *id_out = id;
  if (msg_out != nullptr) *msg_out = &table->msgs[id->msg_index];
  return ZARN_NO_ERR;
}

[[nodiscard]] ZARN_ALWAYS_INLINE int32_t find_message(const zarn_idl_service_object* service,
                                                      uint32_t kind, uint32_t msg_id,
                                                      uint32_t record_len, Message* out) {
  const zarn_idl_msg_id_entry* id = nullptr;
  const zarn_idl_msg_table_entry* msg = nullptr;
  int32_t rc = find(service, kind, msg_id, &id, &msg);
  if (rc != ZARN_NO_ERR) return rc;
  if (msg->definition == nullptr || record_len != msg->record_size) return ZARN_ERR_ARGUMENT;
  *out = Message{id, msg->definition, service->type_table, msg->record_size};
  return ZARN_NO_ERR;
}

// Reads a message's whole definition into fields, calling visit(field, index) for each
// descriptor as soon as it is read and checked, and stopping at the first non-zero result.
// Refuses a definition with a field, or presence byte, outside the record, a type reference
// that resolves to no well-formed type, an unknown element, or more than kMaxFields
// descriptors.
template <typename Visit>
[[nodiscard]] ZARN_ALWAYS_INLINE int32_t read_fields(const Message& m, Field* fields,
                                                     uint32_t* count, Visit&& visit) {
  const uint8_t* p = m.definition;
  for (uint32_t i = 0; i < kMaxFields; ++i) {
    Field& f = fields[i];
    const uint8_t header = *p++;
    const uint32_t distance = header & kHeaderLowBits;
    const bool optional = (header & ZARN_DESC_OPTIONAL) != 0;
    f.tlv_type = static_cast<uint8_t>(distance);
    if (__builtin_expect(optional, 0)) f.tlv_type = *p++;
    const uint8_t element = p[0];
    f.offset = p[1];
    p += 2;
    uint64_t rec_width;
    switch (element) {
      case ZARN_ELEM_U8:
        f.op = kU8;
        f.wire = 1;
        rec_width = 1;
        break;
      case ZARN_ELEM_U16:
        f.op = kU16;
        f.wire = 2;
        rec_width = 2;
        break;
      case ZARN_ELEM_U32:
        f.op = kU32;
        f.wire = 4;
        rec_width = 4;
        break;
      case ZARN_ELEM_U32_AS_U16:
        f.op = kU32AsU16;
        f.wire = 2;
        rec_width = 4;
        break;
      case ZARN_ELEM_TEXT:
        f.op = kText;
        f.wire = *p++;
        rec_width = f.wire + 1u;
        break;
      case ZARN_ELEM_TYPE: {
        const zarn_idl_type_table_entry* type = nullptr;
        int32_t rc = resolve_type(m.table, p[0], p[1], &type);
        if (rc != ZARN_NO_ERR) return rc;
        f.op = kType;
        f.type_index = p[0];
        f.table_index = p[1];
        f.wire = static_cast<uint16_t>(type->wire_size);  // at most kMaxTlvValue
        rec_width = type->record_size;
        p += 2;
        break;
      }
      default:
        return ZARN_ERR_ARGUMENT;
    }
    if (f.offset + rec_width > m.record_size) return ZARN_ERR_ARGUMENT;
    f.presence = 0;
    if (optional) {
      if (distance == 0 || distance > f.offset) return ZARN_ERR_ARGUMENT;
      f.presence = static_cast<uint8_t>(f.offset - distance + 1);
    }
    int32_t rc = visit(f, i);
    if (rc != ZARN_NO_ERR) return rc;
    if ((header & ZARN_DESC_LAST) != 0) {
      *count = i + 1;
      return ZARN_NO_ERR;
    }
  }
  return ZARN_ERR_ARGUMENT;  // too many fields, or no last descriptor
}

// The encoder's checking pass for one field that goes out: refuses a value that its wire
// width cannot carry and a text not terminated within its field, and measures the value.
[[nodiscard]] ZARN_ALWAYS_INLINE int32_t measure(const zarn_idl_type_table_object* table,
                                                 const Field& f, const uint8_t* rec,
                                                 uint16_t* len) {
  const uint8_t* at = rec + f.offset;
  switch (f.op) {
    case kU32AsU16:
      if (load32(at) > 0xFFFFu) return ZARN_ERR_ARGUMENT;
      break;
    case kText: {
      const void* end = std::memchr(at, 0, f.wire + 1u);
      if (end == nullptr) return ZARN_ERR_ARGUMENT;  // not terminated within its field
      *len = static_cast<uint16_t>(static_cast<const uint8_t*>(end) - at);
      return ZARN_NO_ERR;
    }
    case kType: {
      const uint8_t* p = type_of(table, f).definition;
      for (bool last = false; !last;) {
        const Member m = next_member(&p);
        if (m.wire_width < m.rec_width && load_member(m, at) > 0xFFFFu) return ZARN_ERR_ARGUMENT;
        last = m.last;
      }
      break;
    }
    default:
      break;
  }
  *len = f.wire;
  return ZARN_NO_ERR;
}

// The encoder's writing pass, into a buffer that the checking pass found large enough. It
// writes exactly the lengths measured, so a record changed between the passes cannot make it
// write more.
void write(const zarn_idl_type_table_object* table, const Field* fields, const uint16_t* lens,
           uint32_t count, uint64_t skipped, const uint8_t* rec, uint8_t* out) {
  for (uint32_t i = 0; i < count; ++i) {
    if ((skipped & (uint64_t{1} << i)) != 0) continue;
    const Field& f = fields[i];
    const uint32_t len = lens[i];
    out[0] = f.tlv_type;
    out[1] = static_cast<uint8_t>(len);
    out[2] = static_cast<uint8_t>(len >> 8);
    out += kTlvHeaderLen;
    const uint8_t* at = rec + f.offset;
    switch (f.op) {
      case kU8:
        out[0] = at[0];
        break;
      case kU16:
        put_le16(out, load16(at));
        break;
      case kU32:
        put_le32(out, load32(at));
        break;
      case kU32AsU16:
        put_le16(out, load32(at));
        break;
      case kText:
        std::memcpy(out, at, len);
        break;
      case kType: {
        const uint8_t* p = type_of(table, f).definition;
        uint8_t* o = out;
        for (bool last = false; !last;) {
          const Member m = next_member(&p);
          const uint32_t v = load_member(m, at);
          if (m.wire_width == 1) {
            o[0] = static_cast<uint8_t>(v);
          } else if (m.wire_width == 2) {
            put_le16(o, v);
          } else {
            put_le32(o, v);
          }
          o += m.wire_width;
          last = m.last;
        }
        break;
      }
    }
    out += len;
  }
}

// Stores one TLV's value, of len readable bytes, into the field that names it.
[[nodiscard]] ZARN_ALWAYS_INLINE bool decode_value(const zarn_idl_type_table_object* table,
                                                   const Field& f, const uint8_t* value,
                                                   uint32_t len, uint8_t* rec) {
  uint8_t* at = rec + f.offset;
  switch (f.op) {
    case kU8:
      if (len != 1) return false;
      at[0] = value[0];
      break;
    case kU16:
      if (len != 2) return false;
      store16(at, le16(value));
      break;
    case kU32:
      if (len != 4) return false;
      store32(at, le32(value));
      break;
    case kU32AsU16:
      if (len != 2) return false;
      store32(at, le16(value));
      break;
    case kText:
      if (len > f.wire || std::memchr(value, 0, len) != nullptr) return false;
      std::memcpy(at, value, len);
      at[len] = 0;
      break;
    case kType: {
      if (len != f.wire) return false;
      const uint8_t* p = type_of(table, f).definition;
      for (bool last = false; !last;) {
        const Member m = next_member(&p);
        const uint32_t v = m.wire_width == 1   ? value[0]
                           : m.wire_width == 2 ? le16(value)
                                               : le32(value);
        if (m.rec_width == 1) {
          at[m.offset] = static_cast<uint8_t>(v);
        } else if (m.rec_width == 2) {
          store16(at + m.offset, v);
        } else {
          store32(at + m.offset, v);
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

[[nodiscard]] ZARN_ALWAYS_INLINE int32_t encode(const Message& m, const uint8_t* rec, uint8_t* out,
                                                uint32_t out_cap, uint32_t* out_len) {
  // Nothing is written until the whole record has been checked and measured.
  Field fields[kMaxFields];
  uint16_t lens[kMaxFields];
  uint32_t count = 0;
  uint64_t skipped = 0;  // optional fields whose presence byte is 0
  uint32_t total = 0;
  int32_t rc = read_fields(m, fields, &count, [&](const Field& f, uint32_t i) {
    if (f.optional() && rec[f.presence_offset()] == 0) {
      skipped |= uint64_t{1} << i;
      return ZARN_NO_ERR;
    }
    int32_t r = measure(m.table, f, rec, &lens[i]);
    total += kTlvHeaderLen + lens[i];
    return r;
  });
  if (rc != ZARN_NO_ERR) return rc;
  if (total > m.id->max_wire_len) return ZARN_ERR_TOO_LONG;
  if (out != nullptr) {
    if (total > out_cap) return ZARN_ERR_TOO_LONG;
    write(m.table, fields, lens, count, skipped, rec, out);
  }
  *out_len = total;
  return ZARN_NO_ERR;
}

// Decodes TLVs into a zero-filled record, in one pass over them. The field of a TLV type is
// found through a table indexed by the type byte; a type that two descriptors share names the
// first of them.
[[nodiscard]] ZARN_ALWAYS_INLINE int32_t decode(const Message& m, const uint8_t* wire,
                                                uint32_t wire_len, uint8_t* rec) {
  constexpr uint8_t kNone = 0xFF;  // no field has this index, as kMaxFields is below it
  static_assert(kMaxFields < kNone, "field indexes fit below kNone");
  Field fields[kMaxFields];
  uint8_t index_of[256];
  std::memset(index_of, kNone, sizeof index_of);
  uint32_t count = 0;
  uint64_t optional = 0;
  int32_t rc = read_fields(m, fields, &count, [&](const Field& f, uint32_t i) {
    if (index_of[f.tlv_type] == kNone) index_of[f.tlv_type] = static_cast<uint8_t>(i);
    if (__builtin_expect(f.optional(), 0)) optional |= uint64_t{1} << i;
    return ZARN_NO_ERR;
  });
  if (rc != ZARN_NO_ERR) return rc;
  const uint64_t all = count == kMaxFields ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
  const uint64_t mandatory = all & ~optional;

  uint64_t seen = 0;
  while (wire_len != 0) {
    if (wire_len < kTlvHeaderLen) return ZARN_ERR_MALFORMED;  // header cut short
    const uint8_t type = wire[0];
    const uint32_t len = le16(wire + 1);
    wire += kTlvHeaderLen;
    wire_len -= kTlvHeaderLen;
    if (len > wire_len) return ZARN_ERR_MALFORMED;  // value runs past the message
    const uint8_t* value = wire;
    wire += len;
    wire_len -= len;

    const uint32_t i = index_of[type];
    if (i == kNone) continue;  // a TLV this definition does not name
    const uint64_t bit = uint64_t{1} << i;
    if ((seen & bit) != 0) return ZARN_ERR_MALFORMED;  // the same TLV twice
    seen |= bit;
    if (!decode_value(m.table, fields[i], value, len, rec)) return ZARN_ERR_MALFORMED;
  }
  return (seen & mandatory) == mandatory ? ZARN_NO_ERR : ZARN_ERR_MALFORMED;
}

}  // namespace
}  // namespace zarn

extern "C" int32_t zarn_codec_find(const zarn_idl_service_object* service, uint32_t kind,
                                   uint32_t msg_id, const zarn_idl_msg_id_entry** id_out,
                                   const zarn_idl_msg_table_entry** msg_out) noexcept {
  return zarn::find(service, kind, msg_id, id_out, msg_out);
}

extern "C" int32_t zarn_encode(const zarn_idl_service_object* service, uint32_t kind,
                               uint32_t msg_id, const void* record, uint32_t record_len, void* out,
                               uint32_t out_cap, uint32_t* out_len) noexcept {
  if (record == nullptr || out_len == nullptr) return ZARN_ERR_ARGUMENT;
  zarn::Message m;
  int32_t rc = zarn::find_message(service, kind, msg_id, record_len, &m);
  if (rc != ZARN_NO_ERR) return rc;
  return zarn::encode(m, static_cast<const uint8_t*>(record), static_cast<uint8_t*>(out), out_cap,
                      out_len);
}

extern "C" int32_t zarn_decode(const zarn_idl_service_object* service, uint32_t kind,
                               uint32_t msg_id, const void* wire, uint32_t wire_len, void* record,
                               uint32_t record_len) noexcept {
  if (record == nullptr) return ZARN_ERR_ARGUMENT;
  uint8_t* rec = static_cast<uint8_t*>(record);
  std::memset(rec, 0, record_len);
  if (wire == nullptr && wire_len != 0) return ZARN_ERR_ARGUMENT;
  zarn::Message m;
  int32_t rc = zarn::find_message(service, kind, msg_id, record_len, &m);
  if (rc != ZARN_NO_ERR) return rc;
  rc = zarn::decode(m, static_cast<const uint8_t*>(wire), wire_len, rec);
  if (rc != ZARN_NO_ERR) std::memset(rec, 0, record_len);
  return rc;
}
