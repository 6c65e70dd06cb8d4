// Process-wide settings of the C allocator for long-running processes.
// Call once, first thing in main, before any thread starts.
#pragma once

namespace tarvo {

// A solve or a conflict search builds and frees a few MB at a time. By
// default glibc hands that memory back to the kernel after each call and the
// next call faults every page in again, which on a virtual machine costs
// several times the work itself. Keeping up to a few tens of MB for reuse
// trades that for a steady footprint. By default glibc also gives each new
// thread its own arena, so a bound call on a worker that has not run one
// yet starts on cold memory and each arena keeps its own spare; one shared
// arena reuses what any worker freed.
void KeepFreedMemoryForReuse();

// Hands what is free back to the system at once, whatever the thresholds
// above: for after a burst that does not come again, such as start-up.
// Safe from any thread.
void ReleaseFreedMemory();

}  // namespace tarvo
