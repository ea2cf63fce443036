// SPDX-License-Identifier: Apache-2.0
// Codec: the framework's table-driven interpreter over the library's own definitions, against
// a hand-written loop-and-switch codec for the same two messages: encoding the register
// request (a 63-character name) and decoding the state-change indication (a 64-character
// name). The hand-written codec makes the same checks (terminated text within its field,
// lengths, NUL bytes, repeated and missing TLVs), so the two do the same work.
//
// The interpreter runs as a client runs it: from the checked form of the service, built once
// before the calls, each call finding its message there (interp_*). The functions of
// zarn_codec.h, which check the definition again on every call, are measured too (checking_*).
//
// `codec_bench --calls N --case NAME` runs one case N times and nothing else, for callgrind
// (bench/callgrind.sh), which counts exact instructions per call.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "alloc_hook.h"
#include "bench_common.h"
#include "gbench.h"
#include "peer.h"
#include "servreg_notif_v01.h"
#include "zarn/zarn_codec.h"
#include "zarn/zarn_service.h"
#include "zarn_checked.h"

namespace {

zarn_idl_service_object* const g_service = &servreg_notif_zarn_idl_service_object_v01;

// --- The hand-written codec ------------------------------------------------------------------

void put_tlv_header(uint8_t* out, uint8_t type, uint32_t len) {
  out[0] = type;
  out[1] = static_cast<uint8_t>(len);
  out[2] = static_cast<uint8_t>(len >> 8);
}

// The register request: TLV 0x01 enable (1 byte), TLV 0x02 the name. 0, or -1 for a name not
// terminated within its field, -4 when out is too small.
int hand_encode_register(const servreg_notif_register_req_v01* req, uint8_t* out, uint32_t cap,
                         uint32_t* len_out) {
  const void* end = memchr(req->service_name, 0, sizeof(req->service_name));
  if (end == nullptr) return -1;
  const uint32_t name_len =
      static_cast<uint32_t>(static_cast<const char*>(end) - req->service_name);
  const uint32_t total = 4 + 3 + name_len;
  if (total > cap) return -4;
  put_tlv_header(out, 0x01, 1);
  out[3] = req->enable;
  put_tlv_header(out + 4, 0x02, name_len);
  memcpy(out + 7, req->service_name, name_len);
  *len_out = total;
  return 0;
}

// The indication: TLVs 0x01 state (4), 0x02 name (at most 64), 0x03 transaction id (2), in
// any order; unknown TLVs skipped, repeated or missing ones malformed (-2), the record then
// zero.
int hand_decode_indication(const uint8_t* wire, uint32_t len,
                           servreg_notif_state_change_ind_v01* rec) {
  memset(rec, 0, sizeof(*rec));
  unsigned seen = 0;
  while (len != 0) {
    if (len < 3) goto malformed;
    {
      const uint8_t type = wire[0];
      const uint32_t vlen = wire[1] | (static_cast<uint32_t>(wire[2]) << 8);
      wire += 3;
      len -= 3;
      if (vlen > len) goto malformed;
      const uint8_t* v = wire;
      wire += vlen;
      len -= vlen;
      switch (type) {
        case 0x01:
          if ((seen & 1) != 0 || vlen != 4) goto malformed;
          rec->curr_state = v[0] | (v[1] << 8) | (v[2] << 16) | (static_cast<uint32_t>(v[3]) << 24);
          seen |= 1;
          break;
        case 0x02:
          if ((seen & 2) != 0 || vlen > SERVREG_NOTIF_NAME_LENGTH_V01) goto malformed;
          if (memchr(v, 0, vlen) != nullptr) goto malformed;
          memcpy(rec->service_name, v, vlen);
          rec->service_name[vlen] = 0;
          seen |= 2;
          break;
        case 0x03:
          if ((seen & 4) != 0 || vlen != 2) goto malformed;
          rec->transaction_id = static_cast<uint16_t>(v[0] | (v[1] << 8));
          seen |= 4;
          break;
        default:
          break;  // a TLV a newer peer may add
      }
    }
  }
  if (seen == 7) return 0;
malformed:
  memset(rec, 0, sizeof(*rec));
  return -2;
}

// --- The four cases --------------------------------------------------------------------------

servreg_notif_register_req_v01 g_req;
uint8_t g_ind_wire[128];
uint32_t g_ind_len = 0;
zarn_checked_service* g_checked = nullptr;

bool setup() {
  if (zarn_checked_build(g_service, &g_checked) != ZARN_NO_ERR) return false;
  memset(&g_req, 0, sizeof(g_req));
  g_req.enable = 1;
  memcpy(g_req.service_name, bench::kHandleName, sizeof(bench::kHandleName));
  const std::vector<uint8_t>& f = bench::frames().indication;
  g_ind_len = static_cast<uint32_t>(f.size() - ZARN_FRAME_HEADER_LEN);
  memcpy(g_ind_wire, f.data() + ZARN_FRAME_HEADER_LEN, g_ind_len);
  return true;
}

// Each runs one call; noinline so that callgrind can also find them by name.
__attribute__((noinline)) int interp_encode() {
  uint8_t out[128];
  uint32_t len = 0;
  const int rc = zarn_checked_encode(g_checked, ZARN_KIND_REQUEST, SERVREG_NOTIF_REGISTER_MSG_V01,
                                     &g_req, sizeof(g_req), out, sizeof(out), &len);
  benchmark::DoNotOptimize(out);
  return rc == 0 && len == 70 ? 0 : 1;
}

__attribute__((noinline)) int checking_encode() {
  uint8_t out[128];
  uint32_t len = 0;
  const int rc = zarn_encode(g_service, ZARN_KIND_REQUEST, SERVREG_NOTIF_REGISTER_MSG_V01, &g_req,
                             sizeof(g_req), out, sizeof(out), &len);
  benchmark::DoNotOptimize(out);
  return rc == 0 && len == 70 ? 0 : 1;
}

__attribute__((noinline)) int hand_encode() {
  uint8_t out[128];
  uint32_t len = 0;
  const int rc = hand_encode_register(&g_req, out, sizeof(out), &len);
  benchmark::DoNotOptimize(out);
  return rc == 0 && len == 70 ? 0 : 1;
}

__attribute__((noinline)) int interp_decode() {
  servreg_notif_state_change_ind_v01 rec;
  const int rc =
      zarn_checked_decode(g_checked, ZARN_KIND_INDICATION, SERVREG_NOTIF_STATE_CHANGE_IND_V01,
                          g_ind_wire, g_ind_len, &rec, sizeof(rec));
  benchmark::DoNotOptimize(rec);
  return rc == 0 && rec.service_name[63] == 'y' ? 0 : 1;
}

__attribute__((noinline)) int checking_decode() {
  servreg_notif_state_change_ind_v01 rec;
  const int rc = zarn_decode(g_service, ZARN_KIND_INDICATION, SERVREG_NOTIF_STATE_CHANGE_IND_V01,
                             g_ind_wire, g_ind_len, &rec, sizeof(rec));
  benchmark::DoNotOptimize(rec);
  return rc == 0 && rec.service_name[63] == 'y' ? 0 : 1;
}

__attribute__((noinline)) int hand_decode() {
  servreg_notif_state_change_ind_v01 rec;
  const int rc = hand_decode_indication(g_ind_wire, g_ind_len, &rec);
  benchmark::DoNotOptimize(rec);
  return rc == 0 && rec.service_name[63] == 'y' ? 0 : 1;
}

struct Case {
  const char* name;
  int (*fn)();
};
const Case kCases[] = {
    {"interp_encode", interp_encode},     {"hand_encode", hand_encode},
    {"interp_decode", interp_decode},     {"hand_decode", hand_decode},
    {"checking_encode", checking_encode}, {"checking_decode", checking_decode},
};

void BM_codec(benchmark::State& state) {
  int (*fn)() = kCases[state.range(0)].fn;
  for (auto _ : state) {
    if (fn() != 0) {
      state.SkipWithError("codec failed");
      break;
    }
  }
}
BENCHMARK(BM_codec)->DenseRange(0, 5)->ArgName("case");

// The loop that callgrind measures; kept out of line so its cost is the calls' alone.
__attribute__((noinline)) int run_calls(int (*fn)(), long calls) {
  int bad = 0;
  for (long i = 0; i < calls; ++i) bad |= fn();
  return bad;
}

}  // namespace

int main(int argc, char** argv) {
  if (!setup()) {
    fprintf(stderr, "codec_bench: the checked form of the service could not be built\n");
    return 1;
  }
  const Case* only = nullptr;
  long calls = -1;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--calls") == 0) calls = strtol(argv[i + 1], nullptr, 10);
    if (strcmp(argv[i], "--case") == 0) {
      for (const Case& c : kCases) {
        if (strcmp(c.name, argv[i + 1]) == 0) only = &c;
      }
    }
  }
  if (calls >= 0) {
    if (only == nullptr) {
      fprintf(stderr, "codec_bench: --calls needs --case interp_encode|hand_encode|...\n");
      return 2;
    }
    return run_calls(only->fn, calls);
  }

  const bench::Options opt = bench::parse_options(&argc, argv);
  bench::Table table("codec_bench");
  for (const Case& c : kCases) {
    if (c.fn() != 0) {
      fprintf(stderr, "codec_bench: %s does not round-trip\n", c.name);
      return 1;
    }
  }

  // Heap allocations per call, counted while each codec runs.
  const long kCountCalls = 10000;
  for (const Case& c : kCases) {
    bench::AllocCounts counts;
    {
      bench::CountAllocations scope(&counts);
      run_calls(c.fn, kCountCalls);
    }
    if (strncmp(c.name, "hand", 4) != 0) {
      table.absolute(std::string("heap allocations per call, ") + c.name,
                     static_cast<double>(counts.total()) / kCountCalls, "allocs",
                     bench::Op::kAtMost, 0);
    }
  }

  const std::map<std::string, double> ns = bench::run_gbench(argc, argv, opt.quick);
  const char* what[2] = {"encode register request (63-char name)",
                         "decode state-change indication (64-char name)"};
  // Per message: the checked form's case, the hand-written one, the per-call checking one.
  const int index[2][3] = {{0, 1, 4}, {2, 3, 5}};
  for (int i = 0; i < 2; ++i) {
    const auto interp = ns.find("BM_codec/case:" + std::to_string(index[i][0]));
    const auto hand = ns.find("BM_codec/case:" + std::to_string(index[i][1]));
    const auto checking = ns.find("BM_codec/case:" + std::to_string(index[i][2]));
    if (interp == ns.end() || hand == ns.end() || checking == ns.end()) {
      table.failed(std::string(what[i]) + ", time", "a case did not run", false);
      continue;
    }
    table.info(std::string(what[i]) + ", time", interp->second, "ns", "hand-written codec",
               hand->second);
    table.info(std::string(what[i]) + ", time, checking the definition on every call",
               checking->second, "ns", "hand-written codec", hand->second);
  }
  return table.write(opt.out) ? 0 : 1;
}
