#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the hand-made seed inputs of the fuzz targets into fuzz/corpus/<target>/seed-*.

Each input format is described in the first comment of its target. The seeds cover every
message, and the malformed shapes that the checks must refuse, so that fuzzing starts from the
interesting edges rather than from nothing. Run it again after changing an input format.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

UP, DOWN, UNINIT = 0x1FFFFFFF, 0x0FFFFFFF, 0x7FFFFFFF
REGISTER, QUERY, IND, ACK, RESTART = 0x20, 0x21, 0x22, 0x23, 0x24
REQ, RESP, INDK = 0, 1, 2


def tlv(t, value):
    return bytes([t]) + struct.pack("<H", len(value)) + value


def u8(v):
    return bytes([v])


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def common(result=0, error=0):
    return tlv(0x02, u16(result) + u16(error))


NAME64 = b"n" * 64


def ind(state, name, txn):
    return tlv(0x01, u32(state)) + tlv(0x02, name) + tlv(0x03, u16(txn))


def frame(kind, txn, msg, payload, length=None, flags=0):
    n = len(payload) if length is None else length
    return struct.pack("<BBHHH", kind, flags, txn, msg, n) + payload


def frames(*fs):
    out = b""
    for f in fs:
        assert len(f) < 256
        out += u8(len(f)) + f
    return out


# Codec: a selector byte (0-8: the nine messages in table order; 9: kind and message id follow).
CODEC = {
    "register_req": u8(0) + tlv(0x01, u8(1)) + tlv(0x02, b"fuzz/audio_pd"),
    "register_req_name64": u8(0) + tlv(0x01, u8(0)) + tlv(0x02, NAME64),
    "register_resp": u8(1) + common() + tlv(0x10, u32(UP)),
    "register_resp_no_state": u8(1) + common(1, 69),
    "query_req": u8(2) + tlv(0x01, b"fuzz/pd"),
    "query_resp_reordered": u8(3) + tlv(0x10, u32(DOWN)) + common(),
    "ind_name64": u8(4) + ind(UP, NAME64, 0xFFFF),
    "ind_unknown_tlv": u8(4) + tlv(0x09, b"later") + ind(5, b"x", 1),
    "ack_req": u8(5) + tlv(0x01, b"fuzz/pd") + tlv(0x02, u16(0x00FF)),
    "ack_resp": u8(6) + common(0, 9),
    "restart_req": u8(7) + tlv(0x01, b"fuzz/pd"),
    "restart_resp": u8(8) + common(1, 9),
    "ind_twice": u8(4) + ind(UP, b"a", 1) + tlv(0x01, u32(DOWN)),
    "ind_missing_txn": u8(4) + tlv(0x01, u32(UP)) + tlv(0x02, b"a"),
    "ind_name65": u8(4) + ind(UP, NAME64 + b"n", 1),
    "ind_name_nul": u8(4) + ind(UP, b"a\0b", 1),
    "ind_state_short": u8(4) + tlv(0x01, u16(1)) + tlv(0x02, b"a") + tlv(0x03, u16(1)),
    "header_cut": u8(4) + b"\x01\x04",
    "length_past_end": u8(4) + b"\x01\x04\x00\xaa",
    "empty": u8(6),
    "no_kind": u8(9) + u8(3) + u32(IND) + ind(UP, b"a", 1),
    "id_high_bits": u8(9) + u8(INDK) + u32(0x10022) + ind(UP, b"a", 1),
    "ind_as_request": u8(9) + u8(REQ) + u32(IND) + ind(UP, b"a", 1),
}

# Indication: flags (bit 0 debug handle, bit 1 message id follows, bit 2 null pointer).
INDICATION = {
    "debug_up": u8(1) + ind(UP, b"fuzz/indication_pd", 1),
    "debug_down": u8(1) + ind(DOWN, b"fuzz/indication_pd", 2),
    "debug_uninit": u8(1) + ind(UNINIT, b"fuzz/indication_pd", 3),
    "debug_other_state": u8(1) + ind(5, b"other/pd", 0x00FF),
    "quiet_top_bit": u8(0) + ind(0x80000000, NAME64, 0xFFFF),
    "debug_malformed": u8(1) + ind(UP, b"a", 1)[:-1],
    "quiet_empty": u8(0),
    "other_msg_id": u8(3) + u32(QUERY) + ind(UP, b"a", 1),
    "msg_id_high_bits": u8(3) + u32(0x10022) + ind(UP, b"a", 1),
    "null_pointer": u8(5) + ind(UP, b"a", 1),
}

REG_ANSWER = common() + tlv(0x10, u32(UP))
EMPTY_OK = 0x1C  # flag bits that let empty frames through

# Client frames: flags (bits 0-1 % 3: none, async ack, sync register; bits 2-4 set: empty frames
# are sent), then frames. Transaction id 1 names the pending request.
CLIENT = {
    "ind": u8(0) + frames(frame(INDK, 0, IND, ind(UP, b"fuzz/pd", 1))),
    "ind_bad_tlvs": u8(0) + frames(frame(INDK, 0, IND, b"\x01\x04\x00")),
    "ind_flags": u8(0) + frames(frame(INDK, 0, IND, ind(UP, b"a", 1), flags=1)),
    "ind_length_field": u8(0) + frames(frame(INDK, 0, IND, ind(UP, b"a", 1), length=3)),
    "ind_too_long": u8(0) + frames(frame(INDK, 0, IND, ind(UP, NAME64 + b"x", 1))),
    "ind_unknown": u8(0) + frames(frame(INDK, 0, QUERY, ind(UP, b"a", 1))),
    "no_kind": u8(0) + frames(frame(3, 0, IND, ind(UP, b"a", 1))),
    "short": u8(0) + frames(b"\x02\x00\x00\x00\x22"),
    "oversized": u8(0) + frames(frame(INDK, 0, IND, b"z" * 200, length=200)),
    "async_answer": u8(1) + frames(frame(RESP, 1, ACK, common())),
    "async_refused_then_dup": u8(1) + frames(frame(RESP, 1, ACK, common(1, 9)),
                                             frame(RESP, 1, ACK, common())),
    "async_wrong_msg": u8(1) + frames(frame(RESP, 1, RESTART, common())),
    "async_bad_answer": u8(1) + frames(frame(RESP, 1, ACK, u16(0))),
    "async_other_txn": u8(1) + frames(frame(RESP, 2, ACK, common()),
                                      frame(INDK, 0, IND, ind(DOWN, b"a", 2))),
    "sync_answer": u8(2) + frames(frame(INDK, 0, IND, ind(UP, b"a", 1)),
                                  frame(RESP, 1, REGISTER, REG_ANSWER)),
    "sync_no_state": u8(2) + frames(frame(RESP, 1, REGISTER, common())),
    "sync_too_long": u8(2) + frames(frame(RESP, 1, REGISTER, REG_ANSWER + tlv(9, b"x"))),
    "sync_lost": u8(2 | EMPTY_OK) + frames(frame(INDK, 0, IND, ind(UP, b"a", 1)), b"",
                                           frame(RESP, 1, REGISTER, REG_ANSWER)),
    "async_lost": u8(1 | EMPTY_OK) + frames(b""),
}

# Service frames: the frames a client sends.
SERVICE = {
    "register": frames(frame(REQ, 1, REGISTER, tlv(0x01, u8(1)) + tlv(0x02, b"fuzz/pd"))),
    "query": frames(frame(REQ, 2, QUERY, tlv(0x01, NAME64))),
    "ack": frames(frame(REQ, 3, ACK, tlv(0x01, b"fuzz/pd") + tlv(0x02, u16(7)))),
    "restart": frames(frame(REQ, 4, RESTART, tlv(0x01, b"fuzz/pd"))),
    "bad_tlvs": frames(frame(REQ, 5, REGISTER, tlv(0x01, u8(1)))),
    "flags": frames(frame(REQ, 6, QUERY, tlv(0x01, b"a"), flags=0x80)),
    "length_field": frames(frame(REQ, 7, QUERY, tlv(0x01, b"a"), length=9)),
    "too_long": frames(frame(REQ, 8, QUERY, tlv(0x01, NAME64 + b"x"))),
    "response_kind": frames(frame(RESP, 9, REGISTER, REG_ANSWER)),
    "indication_kind": frames(frame(INDK, 10, IND, ind(UP, b"a", 1))),
    "unknown": frames(frame(REQ, 11, IND, tlv(0x01, b"a"))),
    "short_then_query": frames(b"\x00\x00\x01", frame(REQ, 12, QUERY, tlv(0x01, b"a"))),
    "oversized": frames(frame(REQ, 13, QUERY, b"q" * 200, length=200)),
    "empty_ends": frames(frame(REQ, 14, QUERY, tlv(0x01, b"a")), b"",
                         frame(REQ, 15, QUERY, tlv(0x01, b"b"))),
}


def write(target, seeds):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(d, "seed-" + name), "wb") as f:
            f.write(data)


def main():
    write("codec", CODEC)
    write("indication", INDICATION)
    write("client_frames", CLIENT)
    write("service_frames", SERVICE)
    return 0


if __name__ == "__main__":
    sys.exit(main())
