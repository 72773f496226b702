// Process-wide allocator settings.
#pragma once

#include <cstddef>

namespace tovemar::memory {

// Keeps memory freed by one large answer for the next, instead of handing it
// back to the system and faulting fresh pages in again: an answer of many
// megabytes (a long list, the plan matrix) otherwise spends more time touching
// new pages than reading and writing its rows. Called once, early, by the
// process's main; holds at most a few hundred megabytes after the largest
// answer.
void keep_freed_memory_for_reuse();

// An answer from this size on leaves megabytes freed behind it.
inline constexpr std::size_t kLargeAnswerBytes = 4 * 1024 * 1024;

// Hands the memory kept for reuse back to the system (every arena's free
// pages, and the heap's top). Called once the process has been idle for a
// moment after a large answer, so answers asked for one after another keep
// the speed of reused memory while an idle process stays small.
void give_back_freed_memory();

}  // namespace tovemar::memory
