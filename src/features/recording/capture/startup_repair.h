// Repair of recordings that a crash or a forced exit interrupted: every
// recording directory that still holds its capture.lock, with no process
// holding that lock any more, gets a WAV header that describes the samples
// on disk, its row and session are marked aborted and failed, and the lock
// goes. A recording another process is capturing on the same data folder
// keeps its lock and is left alone, and the lock a stop could not remove
// goes without its rows being touched.
#pragma once

#include <filesystem>
#include <string_view>

#include "db/database_state.h"
#include "features/transcription/store/interrupted_jobs.h"
#include "util/result.h"

namespace tovemar::recording {

// One key for every interruption a crash leaves, while capturing or while
// transcribing.
inline constexpr std::string_view kAbortedOnStartup = transcription::kRecordingAbortedOnStartup;

// The duration of `data_bytes` of samples in the row's format: channels
// below 2 count as 1, a bit depth below 9 as 8; a rate of 0 or less gives 0.
std::int64_t repaired_duration_ms(std::uint64_t data_bytes, std::int64_t sample_rate, std::int64_t channels,
                                  std::int64_t bit_depth);

// A folder whose recording's stop wrote its row ("stopped" or "aborted")
// only loses its lock: the rows are its job's. A folder that cannot be
// repaired keeps its lock and is passed by; the answer then names every such
// folder with its failure ("recording " + name + ": " + the failure, joined
// by "; "), and the others are repaired all the same.
// The root lies beneath the state's data folder; every folder from there
// down is opened without following a link and nothing is made or written
// through one: a root reached through a link is refused ("Failed to prepare
// recording root: " and the system's text), and a capture.wav that is a link
// is left alone.
Status repair_recordings_on_startup(db::DatabaseState& database, const std::filesystem::path& recordings_root);

}  // namespace tovemar::recording
