// The encoder and decoder: one interpreter over encoded definitions. Each call reads the
// message's definition exactly once, into a table of fields on the stack, and checks every
// descriptor as it reads it; the rest of the call works from that table. A definition is
// constant data, so nothing is cached between calls and nothing is allocated.
#include "zarn/zarn_codec.h"

#include <cstddef>
#include <cstring>

namespace zarn {
namespace {

constexpr uint32_t kTlvHeaderLen = 3;       // type, then a 16-bit length
constexpr uint32_t kMaxFields = 64;         // one bit each in the decoder's set of seen fields
constexpr uint32_t kMaxTlvValue = 0xFFFFu;  // what a 16-bit length can say
constexpr uint8_t kHeaderLowBits = 0x3Fu;   // TLV type, or an optional field's distance

enum class Kind : uint8_t { kInteger, kType, kText };

// One descriptor, read and checked. Every width and limit of a field comes from here, never
// from the wire.
struct Field {
  uint8_t tlv_type;
  Kind kind;
  bool optional;
  uint8_t rec_width;    // integer: bytes the value takes in the record
  uint8_t offset;       // of the value in the record
  uint8_t presence;     // offset of the presence byte of an optional field
  bool send;            // encoder: the field goes out
  uint16_t wire_width;  // integer and type: the exact value length; text: its maximum
  uint16_t len;         // encoder: the length of the TLV value
  uint32_t value;       // encoder: an integer's value, as checked
  const zarn_idl_type_table_entry* type;
};

// The definition of one message, read.
struct Fields {
  Field at[kMaxFields];
  uint32_t count;
};

// The widths of an integer element, or false for an element that is no integer.
bool integer_widths(uint8_t element, uint8_t* rec_width, uint16_t* wire_width) {
  switch (element) {
    case ZARN_ELEM_U8:
      *rec_width = 1;
      *wire_width = 1;
      return true;
    case ZARN_ELEM_U16:
      *rec_width = 2;
      *wire_width = 2;
      return true;
    case ZARN_ELEM_U32:
      *rec_width = 4;
      *wire_width = 4;
      return true;
    case ZARN_ELEM_U32_AS_U16:
      *rec_width = 4;
      *wire_width = 2;
      return true;
    default:
      return false;
  }
}

uint32_t load_int(const uint8_t* at, uint32_t width) {
  switch (width) {
    case 1:
      return *at;
    case 2: {
      uint16_t v;
      std::memcpy(&v, at, sizeof v);
      return v;
    }
    default: {
      uint32_t v;
      std::memcpy(&v, at, sizeof v);
      return v;
    }
  }
}

void store_int(uint8_t* at, uint32_t width, uint32_t value) {
  switch (width) {
    case 1:
      *at = static_cast<uint8_t>(value);
      break;
    case 2: {
      const uint16_t v = static_cast<uint16_t>(value);
      std::memcpy(at, &v, sizeof v);
      break;
    }
    default:
      std::memcpy(at, &value, sizeof value);
      break;
  }
}

// Wire integers are little-endian whatever the host's byte order.
uint32_t load_le(const uint8_t* at, uint32_t width) {
  switch (width) {
    case 1:
      return at[0];
    case 2:
      return at[0] | (static_cast<uint32_t>(at[1]) << 8);
    default:
      return at[0] | (static_cast<uint32_t>(at[1]) << 8) | (static_cast<uint32_t>(at[2]) << 16) |
             (static_cast<uint32_t>(at[3]) << 24);
  }
}

uint8_t* store_le(uint8_t* at, uint32_t width, uint32_t value) {
  for (uint32_t i = 0; i < width; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
  return at + width;
}

bool fits(uint32_t value, uint32_t wire_width) {
  return wire_width >= 4 || (value >> (8 * wire_width)) == 0;
}

// A type's definition holds only integers, none optional; they lie within the type's record
// and are packed on the wire without TLV headers, in the order of their descriptors.
struct Member {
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
  integer_widths(at[1], &m.rec_width, &m.wire_width);
  m.offset = at[2];
  *p = at + 3;
  return m;
}

// Checks a type's definition: integers only, none optional, each within the record, and
// together exactly the type's wire size.
[[nodiscard]] int32_t check_type(const zarn_idl_type_table_entry& type) {
  const uint8_t* p = type.definition;
  uint32_t wire = 0;
  for (uint32_t i = 0; i < kMaxFields; ++i) {
    uint8_t rec_width = 0;
    uint16_t wire_width = 0;
    if ((p[0] & ZARN_DESC_OPTIONAL) != 0 || !integer_widths(p[1], &rec_width, &wire_width)) {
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

// Reads a message's whole definition into out. Refuses a definition with a field, or
// presence byte, outside the record, a type reference that resolves to no well-formed type,
// an unknown element, or more than kMaxFields descriptors.
[[nodiscard]] int32_t read_fields(const uint8_t* definition,
                                  const zarn_idl_type_table_object* table, uint32_t record_size,
                                  Fields* out) {
  const uint8_t* p = definition;
  for (uint32_t i = 0; i < kMaxFields; ++i) {
    Field& f = out->at[i];
    const uint8_t header = *p++;
    const uint32_t distance = header & kHeaderLowBits;
    f.optional = (header & ZARN_DESC_OPTIONAL) != 0;
    f.tlv_type = f.optional ? *p++ : static_cast<uint8_t>(distance);
    const uint8_t element = *p++;
    f.offset = *p++;
    f.type = nullptr;
    uint32_t rec_width;
    if (integer_widths(element, &f.rec_width, &f.wire_width)) {
      f.kind = Kind::kInteger;
      rec_width = f.rec_width;
    } else if (element == ZARN_ELEM_TEXT) {
      f.kind = Kind::kText;
      f.wire_width = *p++;
      rec_width = f.wire_width + 1;
    } else if (element == ZARN_ELEM_TYPE) {
      const uint8_t type_index = *p++;
      const uint8_t table_index = *p++;
      int32_t rc = resolve_type(table, type_index, table_index, &f.type);
      if (rc != ZARN_NO_ERR) return rc;
      f.kind = Kind::kType;
      f.wire_width = static_cast<uint16_t>(f.type->wire_size);  // at most kMaxTlvValue
      rec_width = f.type->record_size;
    } else {
      return ZARN_ERR_ARGUMENT;
    }
    if (rec_width > record_size || f.offset > record_size - rec_width) return ZARN_ERR_ARGUMENT;
    if (f.optional) {
      if (distance == 0 || distance > f.offset) return ZARN_ERR_ARGUMENT;
      f.presence = static_cast<uint8_t>(f.offset - distance);
    }
    if ((header & ZARN_DESC_LAST) != 0) {
      out->count = i + 1;
      return ZARN_NO_ERR;
    }
  }
  return ZARN_ERR_ARGUMENT;  // too many fields, or no last descriptor
}

// A message as the tables describe it, with its definition read.
struct Message {
  const zarn_idl_msg_id_entry* id;
  uint32_t record_size;
  Fields fields;
};

[[nodiscard]] int32_t find(const zarn_idl_service_object* service, uint32_t kind, uint32_t msg_id,
                           const zarn_idl_msg_id_entry** id_out,
                           const zarn_idl_msg_table_entry** msg_out) {
  if (service == nullptr || kind > ZARN_KIND_INDICATION) return ZARN_ERR_ARGUMENT;
  const zarn_idl_msg_id_entry* ids = service->msg_id_tables[kind];
  const uint16_t count = service->msg_counts[kind];
  if (count != 0 && ids == nullptr) return ZARN_ERR_ARGUMENT;
  const zarn_idl_msg_id_entry* id = nullptr;
  for (uint16_t i = 0; i < count && id == nullptr; ++i) {
    if (ids[i].msg_id == msg_id) id = &ids[i];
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

[[nodiscard]] int32_t find_message(const zarn_idl_service_object* service, uint32_t kind,
                                   uint32_t msg_id, uint32_t record_len, Message* out) {
  const zarn_idl_msg_id_entry* id = nullptr;
  const zarn_idl_msg_table_entry* msg = nullptr;
  int32_t rc = find(service, kind, msg_id, &id, &msg);
  if (rc != ZARN_NO_ERR) return rc;
  if (msg->definition == nullptr || record_len != msg->record_size) return ZARN_ERR_ARGUMENT;
  out->id = id;
  out->record_size = msg->record_size;
  return read_fields(msg->definition, service->type_table, msg->record_size, &out->fields);
}

// The encoder's first pass: checks every field of the record and measures its TLV, keeping
// what the writing pass needs in the field. Sizing alone ends here.
[[nodiscard]] int32_t measure(Fields* fields, const uint8_t* rec, uint32_t* total_out) {
  uint32_t total = 0;
  for (uint32_t i = 0; i < fields->count; ++i) {
    Field& f = fields->at[i];
    f.send = !f.optional || rec[f.presence] != 0;
    if (!f.send) continue;
    const uint8_t* at = rec + f.offset;
    switch (f.kind) {
      case Kind::kInteger:
        f.value = load_int(at, f.rec_width);
        if (!fits(f.value, f.wire_width)) return ZARN_ERR_ARGUMENT;
        f.len = f.wire_width;
        break;
      case Kind::kType: {
        const uint8_t* p = f.type->definition;
        for (bool last = false; !last;) {
          const Member m = next_member(&p);
          if (!fits(load_int(at + m.offset, m.rec_width), m.wire_width)) return ZARN_ERR_ARGUMENT;
          last = m.last;
        }
        f.len = f.wire_width;
        break;
      }
      case Kind::kText: {
        const void* end = std::memchr(at, 0, f.wire_width + 1);
        if (end == nullptr) return ZARN_ERR_ARGUMENT;  // not terminated within its field
        f.len = static_cast<uint16_t>(static_cast<const uint8_t*>(end) - at);
        break;
      }
    }
    total += kTlvHeaderLen + f.len;
  }
  *total_out = total;
  return ZARN_NO_ERR;
}

// The encoder's second pass, into a buffer that the first pass found large enough. It writes
// exactly the lengths measured, so a record changed between the passes cannot make it write
// more.
void write(const Fields& fields, const uint8_t* rec, uint8_t* out) {
  for (uint32_t i = 0; i < fields.count; ++i) {
    const Field& f = fields.at[i];
    if (!f.send) continue;
    out[0] = f.tlv_type;
    out[1] = static_cast<uint8_t>(f.len);
    out[2] = static_cast<uint8_t>(f.len >> 8);
    out += kTlvHeaderLen;
    const uint8_t* at = rec + f.offset;
    switch (f.kind) {
      case Kind::kInteger:
        out = store_le(out, f.wire_width, f.value);
        break;
      case Kind::kType: {
        const uint8_t* p = f.type->definition;
        for (bool last = false; !last;) {
          const Member m = next_member(&p);
          out = store_le(out, m.wire_width, load_int(at + m.offset, m.rec_width));
          last = m.last;
        }
        break;
      }
      case Kind::kText:
        std::memcpy(out, at, f.len);
        out += f.len;
        break;
    }
  }
}

// Stores one TLV's value, of len readable bytes, into the field that names it.
[[nodiscard]] bool decode_value(const Field& f, const uint8_t* value, uint32_t len, uint8_t* rec) {
  uint8_t* at = rec + f.offset;
  switch (f.kind) {
    case Kind::kInteger:
      if (len != f.wire_width) return false;
      store_int(at, f.rec_width, load_le(value, f.wire_width));
      break;
    case Kind::kType: {
      if (len != f.wire_width) return false;
      const uint8_t* p = f.type->definition;
      for (bool last = false; !last;) {
        const Member m = next_member(&p);
        store_int(at + m.offset, m.rec_width, load_le(value, m.wire_width));
        value += m.wire_width;  // the members fill exactly len bytes
        last = m.last;
      }
      break;
    }
    case Kind::kText:
      if (len > f.wire_width || std::memchr(value, 0, len) != nullptr) return false;
      std::memcpy(at, value, len);
      at[len] = 0;
      break;
  }
  if (f.optional) rec[f.presence] = 1;
  return true;
}

// Decodes TLVs into a zero-filled record, in one pass over them. The field of a TLV type is
// found through a table indexed by the type byte; a type that two descriptors share names the
// first of them.
[[nodiscard]] int32_t decode_all(const Fields& fields, const uint8_t* wire, uint32_t wire_len,
                                 uint8_t* rec) {
  uint64_t named[4] = {};  // one bit for each TLV type that the definition names
  uint8_t index_of[256];   // read only where named has the type's bit
  uint64_t mandatory = 0;
  for (uint32_t i = 0; i < fields.count; ++i) {
    const uint8_t t = fields.at[i].tlv_type;
    const uint64_t bit = uint64_t{1} << (t & 63);
    if ((named[t >> 6] & bit) == 0) {
      named[t >> 6] |= bit;
      index_of[t] = static_cast<uint8_t>(i);
    }
    if (!fields.at[i].optional) mandatory |= uint64_t{1} << i;
  }

  uint64_t seen = 0;
  while (wire_len != 0) {
    if (wire_len < kTlvHeaderLen) return ZARN_ERR_MALFORMED;  // header cut short
    const uint8_t type = wire[0];
    const uint32_t len = wire[1] | (static_cast<uint32_t>(wire[2]) << 8);
    wire += kTlvHeaderLen;
    wire_len -= kTlvHeaderLen;
    if (len > wire_len) return ZARN_ERR_MALFORMED;  // value runs past the message
    const uint8_t* value = wire;
    wire += len;
    wire_len -= len;

    if ((named[type >> 6] & (uint64_t{1} << (type & 63))) == 0) continue;  // not ours to read
    const uint32_t i = index_of[type];
    const uint64_t bit = uint64_t{1} << i;
    if ((seen & bit) != 0) return ZARN_ERR_MALFORMED;  // the same TLV twice
    seen |= bit;
    if (!decode_value(fields.at[i], value, len, rec)) return ZARN_ERR_MALFORMED;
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
  const uint8_t* rec = static_cast<const uint8_t*>(record);

  // Nothing is written until the whole record has been checked and measured.
  uint32_t total = 0;
  rc = zarn::measure(&m.fields, rec, &total);
  if (rc != ZARN_NO_ERR) return rc;
  if (total > m.id->max_wire_len) return ZARN_ERR_TOO_LONG;
  if (out != nullptr) {
    if (total > out_cap) return ZARN_ERR_TOO_LONG;
    zarn::write(m.fields, rec, static_cast<uint8_t*>(out));
  }
  *out_len = total;
  return ZARN_NO_ERR;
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
  rc = zarn::decode_all(m.fields, static_cast<const uint8_t*>(wire), wire_len, rec);
  if (rc != ZARN_NO_ERR) std::memset(rec, 0, record_len);
  return rc;
}
