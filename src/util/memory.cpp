// Allocator settings (glibc).
#include "util/memory.h"

#include <malloc.h>

namespace tovemar::memory {

void keep_freed_memory_for_reuse() {
  constexpr int kMiB = 1024 * 1024;
  // Large blocks come from the heap, where freed space is reused, not from
  // mappings of their own that are unmapped when freed; the heap's top is
  // given back only beyond the trim threshold.
  mallopt(M_MMAP_THRESHOLD, 64 * kMiB);
  mallopt(M_TRIM_THRESHOLD, 256 * kMiB);
  mallopt(M_TOP_PAD, 16 * kMiB);
}

void give_back_freed_memory() { malloc_trim(0); }

}  // namespace tovemar::memory
