// SPDX-License-Identifier: Apache-2.0
// The main() of the in-process benchmarks: `--smoke` registers only the tiny cases, so CTest can run
// each benchmark once without judging it.
#pragma once

#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

// Registers the benchmarks; `smoke` asks for the smallest sizes only.
void registerAll(bool smoke);

inline int runMain(int argc, char** argv) {
    std::vector<char*> args;
    bool smoke = false;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::string_view(argv[i]) == "--smoke") {
            smoke = true;
            continue;
        }
        args.push_back(argv[i]);
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;
    registerAll(smoke);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
