// Options of the net benchmark program that Google Benchmark's own flags do not cover. Set once by
// main before the benchmarks run; read by them on the same thread.
#pragma once

namespace netbench {

// Seconds each flood benchmark floods the connection for (--flood-seconds=N; short by default so
// that a run of every benchmark stays quick).
double FloodSeconds();
void SetFloodSeconds(double seconds);

}  // namespace netbench
