// The net benchmark program's entry: takes its own options out of the command line, then hands the
// rest to Google Benchmark.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "BenchOptions.h"

namespace netbench {
namespace {

double g_floodSeconds = 1.0;

}  // namespace

double FloodSeconds() {
    return g_floodSeconds;
}

void SetFloodSeconds(double seconds) {
    g_floodSeconds = seconds;
}

}  // namespace netbench

int main(int argc, char** argv) {
    static const char kFlood[] = "--flood-seconds=";
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strncmp(argv[i], kFlood, sizeof kFlood - 1) == 0) {
            double seconds = std::atof(argv[i] + sizeof kFlood - 1);
            if (seconds > 0)
                netbench::SetFloodSeconds(seconds);
            continue;
        }
        rest.push_back(argv[i]);
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(count, rest.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
