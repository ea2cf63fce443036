// The encoder and decoder: one interpreter over encoded definitions. A definition is read
// descriptor by descriptor on every call; it is constant data, so nothing is cached and
// nothing is allocated.
#include "zarn/zarn_codec.h"

#include <cstddef>
#include <cstring>

namespace zarn {
namespace {

constexpr uint32_t kTlvHeaderLen = 3;       // type, then a 16-bit length
constexpr uint32_t kMaxFields = 64;         // one bit each in the decoder's set of seen fields
constexpr uint32_t kMaxTlvValue = 0xFFFFu;  // what a 16-bit length can say
constexpr uint8_t kHeaderLowBits = 0x3Fu;   // TLV type, or an optional field's distance
constexpr int32_t kFound = 1;               // stops a walk over a definition early

enum class Kind : uint8_t { kInteger, kType, kText };

// One descriptor, read. Every width and limit of a field comes from here, never from the wire.
struct Field {
  uint8_t tlv_type = 0;
  bool optional = false;
  bool last = false;
  Kind kind = Kind::kInteger;
  uint32_t offset = 0;      // of the value in the record
  uint32_t rec_width = 0;   // bytes the value takes in the record
  uint32_t wire_width = 0;  // integer and type: the exact value length; text: its maximum
  uint32_t presence = 0;    // offset of the presence byte of an optional field
  const zarn_idl_type_table_entry* type = nullptr;
};

// What a definition is read against: the record it describes and the table whose ref_tables
// its type references index. A type definition has no table: its fields are integers only.
struct Scope {
  const zarn_idl_type_table_object* table;
  uint32_t record_size;
};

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
  *out = type;
  return ZARN_NO_ERR;
}

// Reads the descriptor at *p into f and moves *p past it. Refuses a descriptor whose field,
// or presence byte, would lie outside the record.
[[nodiscard]] int32_t read_field(const uint8_t** p, const Scope& scope, Field* f) {
  const uint8_t* at = *p;
  Field out;
  const uint8_t header = *at++;
  out.last = (header & ZARN_DESC_LAST) != 0;
  out.optional = (header & ZARN_DESC_OPTIONAL) != 0;
  const uint32_t distance = header & kHeaderLowBits;
  out.tlv_type = out.optional ? *at++ : static_cast<uint8_t>(distance);
  const uint8_t element = *at++;
  out.offset = *at++;
  switch (element) {
    case ZARN_ELEM_U8:
      out.rec_width = out.wire_width = 1;
      break;
    case ZARN_ELEM_U16:
      out.rec_width = out.wire_width = 2;
      break;
    case ZARN_ELEM_U32:
      out.rec_width = out.wire_width = 4;
      break;
    case ZARN_ELEM_U32_AS_U16:
      out.rec_width = 4;
      out.wire_width = 2;
      break;
    case ZARN_ELEM_TYPE: {
      const uint8_t type_index = *at++;
      const uint8_t table_index = *at++;
      if (scope.table == nullptr) return ZARN_ERR_ARGUMENT;  // types do not nest
      int32_t rc = resolve_type(scope.table, type_index, table_index, &out.type);
      if (rc != ZARN_NO_ERR) return rc;
      out.kind = Kind::kType;
      out.rec_width = out.type->record_size;
      out.wire_width = out.type->wire_size;
      break;
    }
    case ZARN_ELEM_TEXT:
      out.kind = Kind::kText;
      out.wire_width = *at++;
      out.rec_width = out.wire_width + 1;
      break;
    default:
      return ZARN_ERR_ARGUMENT;
  }
  if (out.rec_width > scope.record_size || out.offset > scope.record_size - out.rec_width) {
    return ZARN_ERR_ARGUMENT;
  }
  if (scope.table == nullptr && (out.optional || out.kind != Kind::kInteger)) {
    return ZARN_ERR_ARGUMENT;
  }
  if (out.optional) {
    if (distance == 0 || distance > out.offset) return ZARN_ERR_ARGUMENT;
    out.presence = out.offset - distance;
  }
  *p = at;
  *f = out;
  return ZARN_NO_ERR;
}

// Calls fn(index, field) for each descriptor of a definition, in order, until fn returns
// non-zero (an error, or kFound).
template <typename Fn>
[[nodiscard]] int32_t for_each_field(const uint8_t* definition, const Scope& scope, Fn&& fn) {
  if (definition == nullptr) return ZARN_ERR_ARGUMENT;
  const uint8_t* p = definition;
  for (uint32_t i = 0; i < kMaxFields; ++i) {
    Field f;
    int32_t rc = read_field(&p, scope, &f);
    if (rc == ZARN_NO_ERR) rc = fn(i, f);
    if (rc != ZARN_NO_ERR) return rc;
    if (f.last) return ZARN_NO_ERR;
  }
  return ZARN_ERR_ARGUMENT;  // too many fields, or no last descriptor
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

// Collects encoded bytes, or with no buffer only counts them: sizing and encoding are the
// same walk. It never writes at or past its capacity, whatever it is asked.
class Writer {
 public:
  Writer(uint8_t* buf, uint32_t cap) : buf_(buf), cap_(cap) {}
  void put(const uint8_t* bytes, uint32_t n) {
    if (buf_ != nullptr && n <= cap_ && len_ <= cap_ - n) std::memcpy(buf_ + len_, bytes, n);
    len_ += n;
  }
  void put_le(uint32_t value, uint32_t width) {
    uint8_t bytes[4];
    for (uint32_t i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    put(bytes, width);
  }
  void put_header(uint8_t type, uint32_t len) {
    put(&type, 1);
    put_le(len, 2);
  }
  uint32_t len() const { return len_; }

 private:
  uint8_t* buf_;
  uint32_t cap_;
  uint32_t len_ = 0;
};

[[nodiscard]] int32_t encode_int(const Field& f, const uint8_t* rec, Writer* w) {
  const uint32_t value = load_int(rec + f.offset, f.rec_width);
  if (f.wire_width < 4 && (value >> (8 * f.wire_width)) != 0) return ZARN_ERR_ARGUMENT;
  w->put_le(value, f.wire_width);
  return ZARN_NO_ERR;
}

// A type's fields are packed without TLV headers and must fill exactly its wire size.
[[nodiscard]] int32_t encode_type(const Field& f, const uint8_t* rec, Writer* w) {
  const uint8_t* sub = rec + f.offset;
  const uint32_t start = w->len();
  int32_t rc =
      for_each_field(f.type->definition, Scope{nullptr, f.type->record_size},
                     [&](uint32_t, const Field& inner) { return encode_int(inner, sub, w); });
  if (rc != ZARN_NO_ERR) return rc;
  return w->len() - start == f.wire_width ? ZARN_NO_ERR : ZARN_ERR_ARGUMENT;
}

[[nodiscard]] int32_t encode_field(const Field& f, const uint8_t* rec, Writer* w) {
  if (f.optional && rec[f.presence] == 0) return ZARN_NO_ERR;
  switch (f.kind) {
    case Kind::kInteger:
      w->put_header(f.tlv_type, f.wire_width);
      return encode_int(f, rec, w);
    case Kind::kType:
      w->put_header(f.tlv_type, f.wire_width);
      return encode_type(f, rec, w);
    case Kind::kText: {
      const uint8_t* text = rec + f.offset;
      const void* end = std::memchr(text, 0, f.rec_width);
      if (end == nullptr) return ZARN_ERR_ARGUMENT;  // not terminated within its field
      const uint32_t len = static_cast<uint32_t>(static_cast<const uint8_t*>(end) - text);
      w->put_header(f.tlv_type, len);
      w->put(text, len);
      return ZARN_NO_ERR;
    }
  }
  return ZARN_ERR_ARGUMENT;
}

[[nodiscard]] int32_t encode_all(const uint8_t* definition, const Scope& scope, const uint8_t* rec,
                                 Writer* w) {
  return for_each_field(definition, scope,
                        [&](uint32_t, const Field& f) { return encode_field(f, rec, w); });
}

void decode_int(const Field& f, const uint8_t* value, uint8_t* rec) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < f.wire_width; ++i) v |= static_cast<uint32_t>(value[i]) << (8 * i);
  store_int(rec + f.offset, f.rec_width, v);
}

// Stores one TLV's value into the field that names it. The value has len readable bytes.
[[nodiscard]] int32_t decode_value(const Field& f, const uint8_t* value, uint32_t len,
                                   uint8_t* rec) {
  switch (f.kind) {
    case Kind::kInteger:
      if (len != f.wire_width) return ZARN_ERR_MALFORMED;
      decode_int(f, value, rec);
      break;
    case Kind::kType: {
      if (len != f.wire_width) return ZARN_ERR_MALFORMED;
      uint8_t* sub = rec + f.offset;
      uint32_t pos = 0;
      int32_t rc = for_each_field(f.type->definition, Scope{nullptr, f.type->record_size},
                                  [&](uint32_t, const Field& inner) {
                                    if (inner.wire_width > len - pos) return ZARN_ERR_ARGUMENT;
                                    decode_int(inner, value + pos, sub);
                                    pos += inner.wire_width;
                                    return ZARN_NO_ERR;
                                  });
      if (rc != ZARN_NO_ERR) return rc;
      if (pos != len) return ZARN_ERR_ARGUMENT;  // the definition does not fill its wire size
      break;
    }
    case Kind::kText:
      if (len > f.wire_width) return ZARN_ERR_MALFORMED;
      if (std::memchr(value, 0, len) != nullptr) return ZARN_ERR_MALFORMED;
      std::memcpy(rec + f.offset, value, len);
      rec[f.offset + len] = 0;
      break;
  }
  if (f.optional) rec[f.presence] = 1;
  return ZARN_NO_ERR;
}

// Decodes TLVs into a zero-filled record.
[[nodiscard]] int32_t decode_all(const uint8_t* definition, const Scope& scope, const uint8_t* wire,
                                 uint32_t wire_len, uint8_t* rec) {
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

    uint32_t index = 0;
    Field field;
    int32_t rc = for_each_field(definition, scope, [&](uint32_t i, const Field& f) {
      if (f.tlv_type != type) return ZARN_NO_ERR;
      index = i;
      field = f;
      return kFound;
    });
    if (rc == ZARN_NO_ERR) continue;  // a TLV this definition does not name
    if (rc != kFound) return rc;
    const uint64_t bit = uint64_t{1} << index;
    if ((seen & bit) != 0) return ZARN_ERR_MALFORMED;  // the same TLV twice
    seen |= bit;
    rc = decode_value(field, value, len, rec);
    if (rc != ZARN_NO_ERR) return rc;
  }
  return for_each_field(definition, scope, [&](uint32_t i, const Field& f) {
    const bool missing = !f.optional && (seen & (uint64_t{1} << i)) == 0;
    return missing ? ZARN_ERR_MALFORMED : ZARN_NO_ERR;
  });
}

// A message as the tables describe it.
struct Message {
  const zarn_idl_msg_id_entry* id;
  const uint8_t* definition;
  Scope scope;
};

[[nodiscard]] int32_t find_message(const zarn_idl_service_object* service, uint32_t kind,
                                   uint32_t msg_id, uint32_t record_len, Message* out) {
  const zarn_idl_msg_id_entry* id = nullptr;
  const zarn_idl_msg_table_entry* msg = nullptr;
  int32_t rc = zarn_codec_find(service, kind, msg_id, &id, &msg);
  if (rc != ZARN_NO_ERR) return rc;
  if (msg->definition == nullptr || record_len != msg->record_size) return ZARN_ERR_ARGUMENT;
  *out = Message{id, msg->definition, Scope{service->type_table, msg->record_size}};
  return ZARN_NO_ERR;
}

}  // namespace
}  // namespace zarn

extern "C" int32_t zarn_codec_find(const zarn_idl_service_object* service, uint32_t kind,
                                   uint32_t msg_id, const zarn_idl_msg_id_entry** id_out,
                                   const zarn_idl_msg_table_entry** msg_out) noexcept {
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

extern "C" int32_t zarn_encode(const zarn_idl_service_object* service, uint32_t kind,
                               uint32_t msg_id, const void* record, uint32_t record_len, void* out,
                               uint32_t out_cap, uint32_t* out_len) noexcept {
  if (record == nullptr || out_len == nullptr) return ZARN_ERR_ARGUMENT;
  zarn::Message m;
  int32_t rc = zarn::find_message(service, kind, msg_id, record_len, &m);
  if (rc != ZARN_NO_ERR) return rc;
  const uint8_t* rec = static_cast<const uint8_t*>(record);

  // The first walk only measures and checks the record; nothing is written until it passes.
  zarn::Writer measure(nullptr, 0);
  rc = zarn::encode_all(m.definition, m.scope, rec, &measure);
  if (rc != ZARN_NO_ERR) return rc;
  if (measure.len() > m.id->max_wire_len) return ZARN_ERR_TOO_LONG;
  if (out != nullptr) {
    if (measure.len() > out_cap) return ZARN_ERR_TOO_LONG;
    zarn::Writer write(static_cast<uint8_t*>(out), out_cap);
    rc = zarn::encode_all(m.definition, m.scope, rec, &write);
    // Only a record changed under our feet can make the second walk differ from the first.
    if (rc != ZARN_NO_ERR || write.len() != measure.len()) return ZARN_ERR_ARGUMENT;
  }
  *out_len = measure.len();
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
  rc = zarn::decode_all(m.definition, m.scope, static_cast<const uint8_t*>(wire), wire_len, rec);
  if (rc != ZARN_NO_ERR) std::memset(rec, 0, record_len);
  return rc;
}
