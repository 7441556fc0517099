// Entry point of tulvo_bench: the registered benchmarks. Nothing is set up here: every benchmark
// builds its own meter and session (the modelling tables are constants).
#include <benchmark/benchmark.h>

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
