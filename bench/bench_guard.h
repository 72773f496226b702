// Registration of a benchmark whose failure is reported on its own line.
// A set-up or a run that throws would otherwise leave the benchmark function
// and end the whole process, taking every later benchmark with it; caught
// here, the exception's text becomes the benchmark's error and the run goes
// on with the next one.
#pragma once

#include <benchmark/benchmark.h>

#include <exception>

namespace tovemar::bench {

template <void (*Run)(benchmark::State&)>
void reporting_failure(benchmark::State& state) {
  try {
    Run(state);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

}  // namespace tovemar::bench

// BENCHMARK(fn) with the failure reported as above; the name stays fn's.
#define TOVEMAR_BENCHMARK(fn)                                                                 \
  BENCHMARK_PRIVATE_DECLARE(_benchmark_) = (::benchmark::internal::RegisterBenchmarkInternal( \
      new ::benchmark::internal::FunctionBenchmark(#fn, &::tovemar::bench::reporting_failure<fn>)))
