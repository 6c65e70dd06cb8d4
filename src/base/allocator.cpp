#include "base/allocator.h"

#include <malloc.h>

namespace tarvo {

void KeepFreedMemoryForReuse() {
  // Fixed thresholds also stop glibc from adjusting them on its own.
  constexpr int kMmapThreshold = 32 << 20;
  constexpr int kTrimThreshold = 64 << 20;
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  mallopt(M_ARENA_MAX, 1);
}

void ReleaseFreedMemory() { malloc_trim(0); }

}  // namespace tarvo
