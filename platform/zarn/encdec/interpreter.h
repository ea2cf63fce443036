/* SPDX-License-Identifier: Apache-2.0 */
// The interpreter's own vocabulary inside libzarn_encdec.so: a message's definition read and
// checked into a plan, and the layout of the checked form, which keeps one plan per message and,
// for a message of mandatory integers and one text, a program for its encoder. zarn_codec.cc
// reads plans and programs and runs them: plans on the stack for every call of the functions of
// zarn_codec.h, plans and programs from the checked form for the functions of zarn_checked.h,
// which zarn_checked.cc builds. A plan or a program is only ever read once it is made, so any
// number of calls may run one at the same time.
#ifndef ZARN_ENCDEC_INTERPRETER_H
#define ZARN_ENCDEC_INTERPRETER_H

#include <stdint.h>

#include "bytes.h"
#include "zarn/zarn_error.h"
#include "zarn/zarn_idl.h"
#include "zarn_checked.h"

namespace zarn {

constexpr uint32_t kMaxFields = 64;   // one bit each in the decoder's set of seen fields
constexpr uint8_t kNoField = 0xFF;    // no field: in an index, a TLV type of none; ends a list
constexpr uint32_t kIndexRoom = 256;  // an index for every TLV type
static_assert(kMaxFields < kNoField, "field indexes fit below kNoField");

// What a descriptor's element byte says a field is; the integers by their widths in the
// record and on the wire. From kU32AsU16 on, the encoder has to look at a value before it can
// send it.
enum Op : uint8_t { kU8, kU16, kU32, kU32AsU16, kText, kType };

// One descriptor, read and checked. Every width and limit of a field comes from here, never
// from the wire.
struct Field {
  const uint8_t* members;  // kType: the type's descriptors, which check_type passed
  uint16_t wire;           // integer and type: the exact value length; text: its maximum
  uint8_t tlv_type;
  Op op;
  uint8_t offset;    // of the value in the record
  uint8_t presence;  // an optional field's presence byte: its offset plus 1; else 0

  bool optional() const { return presence != 0; }
  uint32_t presence_offset() const { return presence - 1u; }
};
static_assert(sizeof(Field) == 16, "a field is read back on every TLV");

// A message ready to encode and decode: its fields in the order of its descriptors, and what
// each direction needs besides.
struct Plan {
  const Field* fields;
  // The encoder's: the fields that its first pass looks at in the record (the optional ones,
  // and those whose value may be refused or whose length varies), up to a kNoField.
  const uint8_t* checks;
  // The decoder's: maps a TLV type below index_span to the first field of that type, or to
  // kNoField.
  const uint8_t* index_of;
  uint64_t mandatory;  // the decoder's: one bit per field that is not optional
  uint32_t count;
  uint32_t max_wire_len;
  uint32_t fixed_len;  // the encoder's: the TLVs' length without what the checks add
  uint32_t index_span;
};

// Finds a message by kind and id, as zarn_codec_find does.
[[nodiscard]] int32_t find(const zarn_idl_service_object* service, uint32_t kind, uint32_t msg_id,
                           const zarn_idl_msg_id_entry** id_out,
                           const zarn_idl_msg_table_entry** msg_out) noexcept;

// The message-table entry that a message-id entry names, or ZARN_ERR_ARGUMENT when the
// service's type table or message table cannot hold it.
[[nodiscard]] int32_t locate(const zarn_idl_service_object* service,
                             const zarn_idl_msg_id_entry& id,
                             const zarn_idl_msg_table_entry** msg_out) noexcept;

// Reads a message's whole definition into a plan, with room given for its fields (kMaxFields),
// the encoder's checks (kMaxFields + 1) and, unless index_of is null, the decoder's index
// (kIndexRoom). Sets every part of the plan but max_wire_len. Refuses, with
// ZARN_ERR_ARGUMENT, a missing definition, a field or presence byte outside the record, a type
// reference that resolves to no well-formed type, an unknown element, or more than kMaxFields
// descriptors. A kType field's members point into the type's own definition.
[[nodiscard]] int32_t read_plan(const zarn_idl_service_object* service,
                                const zarn_idl_msg_table_entry& msg, Field* fields, uint8_t* checks,
                                uint8_t* index_of, Plan* plan) noexcept;

// The bytes of a checked type definition, up to and including its last descriptor.
uint32_t type_length(const uint8_t* members) noexcept;

// One integer TLV of a program: a field of kU8, kU16 or kU32.
struct Put {
  // Its header as it goes out, and a fourth byte that the value's first byte overwrites.
  uint8_t header[kTlvHeaderLen + 1];
  Op op;
  uint8_t offset;  // of the value in the record
};

// A message whose fields are all mandatory, one text and integers that go out as they are (kU8,
// kU16, kU32), and that never grows past its max_wire_len, as the checked form encodes it:
// nothing in it can be refused but the text, which one look measures, and every other TLV has
// the length of its field. Its integers are in the order of the definition.
struct Program {
  const Put* puts;
  const Put* after_text;  // the first of those after the text
  const Put* end;
  uint8_t text_type;
  uint8_t text_offset;  // in the record
  uint16_t text_room;   // its field's size: its maximum length and a terminator
};

// One message of the checked form.
struct Message : zarn_checked_msg {
  Plan plan;
  Program program;
  int32_t found;   // what a lookup of it returns: 0, or zarn_codec_find's error for its entry
  int32_t status;  // 0, or what each encode and decode of it returns: found's error, or its
                   // definition is broken
  // A message with a program is encoded by it, one without by its plan. For the first this is
  // its record size, so that one comparison finds the record usable and the program there; for
  // the other a size that no record has.
  uint64_t program_record;
  uint16_t msg_id;
};

// The messages of one kind, in the order of the service's id table.
struct Kind {
  const Message* msgs;
  const Message* end;
};

}  // namespace zarn

// The checked form: its kinds, and after them in the same block the messages and everything
// their plans and programs read.
struct zarn_checked_service {
  zarn::Kind kinds[ZARN_KIND_INDICATION + 1];
  // What a lookup of an id that a kind lacks returns: ZARN_ERR_UNKNOWN_MSG, or ZARN_ERR_ARGUMENT
  // for a kind that has messages but no id table (and so none here).
  int32_t missing[ZARN_KIND_INDICATION + 1];
};

#endif  // ZARN_ENCDEC_INTERPRETER_H
