// The main of every benchmark program: the allocator is set up as the app
// sets it up, unless TARVO_BENCH_PLAIN_ALLOCATOR=1 asks to see the
// figures with glibc's defaults.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string_view>

#include "base/allocator.h"

int main(int argc, char** argv) {
  const char* plain = std::getenv("TARVO_BENCH_PLAIN_ALLOCATOR");
  if (!plain || std::string_view(plain) != "1") tarvo::KeepFreedMemoryForReuse();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
