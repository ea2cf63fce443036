/* SPDX-License-Identifier: Apache-2.0 */
// Runs the Google Benchmark cases registered in a program and hands back, for each, the
// median real time per iteration over its repetitions. Repetitions are interleaved in random
// order, so that a noisy moment of this shared machine falls on every case alike.
#ifndef VESK_BENCH_GBENCH_H
#define VESK_BENCH_GBENCH_H

#include <map>
#include <string>

namespace bench {

// Median nanoseconds per iteration by benchmark name (with its arguments, e.g. "BM_x/64");
// quick: one short repetition each. argc/argv are what parse_options left.
std::map<std::string, double> run_gbench(int argc, char** argv, bool quick);

}  // namespace bench

#endif  // VESK_BENCH_GBENCH_H
