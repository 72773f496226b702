// Text rules of the transcription store and its jobs: the transcript mirror's
// timestamped lines, the language choice, the one-line snippet of a child
// program's error output, and the display form of a path.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "features/transcription/store/session_store.h"
#include "util/result.h"

namespace tovemar::transcription {

inline constexpr std::string_view kUnsupportedLanguage = "ai.transcription.error.unsupportedLanguage";

// One line "[mm:ss] text" (from one hour on "[h:mm:ss] text") per segment
// whose text is not blank, in the given order, joined by line feeds with
// none after the last. A negative start counts as 0.
std::string transcript_lines_with_timestamps(const std::vector<TranscriptionSegmentRecord>& segments);

// "auto" for none or blank; otherwise the trimmed, ASCII-lower-cased code
// when it is "auto", "ar", "en", "sv", "de" or "fr";
// "ai.transcription.error.unsupportedLanguage" for anything else.
Result<std::string> normalize_transcription_language(const std::optional<std::string>& language);

// A child program's captured error output as one line of at most 280
// characters, every file system path replaced by "[path]"; none when
// nothing but white space remains.
std::optional<std::string> stderr_snippet_from_bytes(std::string_view bytes);

// The path as text (unrepresentable bytes replaced) without a Windows
// verbatim prefix ("\\?\UNC\" becomes "\\", "\\?\" goes). Does not
// canonicalise.
std::string canonicalize_without_verbatim_prefix(const std::filesystem::path& path);

}  // namespace tovemar::transcription
