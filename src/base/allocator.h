// Process-wide settings of the C allocator for long-running processes.
#pragma once

namespace tarvo {

// A solve or a conflict search builds and frees a few MB at a time. By
// default glibc hands that memory back to the kernel after each call and the
// next call faults every page in again, which on a virtual machine costs
// several times the work itself. Keeping up to a few tens of MB for reuse
// trades that for a steady footprint. Call once, first thing in main.
void KeepFreedMemoryForReuse();

}  // namespace tarvo
