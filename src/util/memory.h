// Process-wide allocator settings.
#pragma once

namespace tovemar::memory {

// Keeps memory freed by one large answer for the next, instead of handing it
// back to the system and faulting fresh pages in again: an answer of many
// megabytes (a long list, the plan matrix) otherwise spends more time touching
// new pages than reading and writing its rows. Called once, early, by the
// process's main; holds at most a few hundred megabytes after the largest
// answer.
void keep_freed_memory_for_reuse();

}  // namespace tovemar::memory
