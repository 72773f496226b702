// The hooks through which lower areas reach the features above them, built
// and installed by the start-up before any command runs: the lower area
// declares what it needs, the feature's code is handed in here, and neither
// includes the other.
#pragma once

#include "features/ocr/store/ocr_state.h"
#include "features/transcription/store/job_registry.h"
#include "workspace_access/external_cleanup.h"

namespace tovemar::app {

// The draft retirement journal for the session, and its completion for the
// database switches.
void install_draft_retirement_hooks();

// The draft close handshake: the compose editor's flush as the shell's
// draft-flush hook, and the shell's notes-focus confirmation and quit for
// the handshake's end.
void install_draft_close_hooks();

// The updater's hand-over to the installer: the shell's exit request, the
// local model's stop and the main window's dock.
void install_updater_hand_over_hooks();

// The participants of a retired workspace's clean-up: the recording, the
// transcription jobs and the OCR jobs of these states, which must outlive
// the participants.
workspace_access::ExternalCleanupParticipants external_cleanup_participants(
    transcription::RecordingState& recording, transcription::TranscriptionState& transcription, ocr::OcrState& ocr);

}  // namespace tovemar::app
