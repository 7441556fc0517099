// Entry point of tulvo_bench: the program's modelling start-up (tables, random source), then the
// registered benchmarks.
#include <benchmark/benchmark.h>

#include "modelling/model_state.h"

int main(int argc, char** argv) {
  tulvo::initializeModelling();
  tulvo::resetModelState(0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
