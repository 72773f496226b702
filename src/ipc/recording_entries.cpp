// Entries of the meeting recorder: the microphone list and the commands of
// the one running recording. Each binds its states, then its payload keys in
// order, and calls the operation of the same name.
#include "features/recording/commands/recording_commands.h"
#include "features/transcription/commands/transcription_jobs.h"
#include "ipc/entries.h"

namespace tovemar::ipc {

void register_recording_entries(Dispatcher& d) {
  using namespace tovemar::recording;
  const State<db::DatabaseState> db("dbState");
  const State<state::AppRuntimeState> rt("runtimeState");
  const State<transcription::RecordingState> rec("recordingState");
  const State<transcription::TranscriptionState> jobs("transcriptionState");
  using Text = Arg<std::string>;
  using OptText = Arg<std::optional<std::string>>;

  // The microphones come from the recorder's audio host.
  d.sync("recording_list_input_devices", recording_list_input_devices, rec);
  d.sync("recording_start", recording_start, db, rt, rec, Text("workspaceId"), OptText("selectedLanguage"),
         OptText("inputDeviceId"));
  d.sync("recording_pause", recording_pause, db, rt, rec, Text("workspaceId"), Text("sessionId"));
  d.sync("recording_resume", recording_resume, db, rt, rec, Text("workspaceId"), Text("sessionId"));
  d.sync("recording_stop", recording_stop, db, rt, jobs, rec, Text("workspaceId"), Text("sessionId"));
  d.sync("recording_cancel", recording_cancel, db, rt, rec, Text("workspaceId"), Text("sessionId"));
  d.sync("recording_status", recording_status, db, rt, rec, Text("workspaceId"), Text("sessionId"));
  // The recorder sits below the transcription jobs, so the stop reaches the
  // job start through the hook it offers.
  install_transcription_start_from_recording(transcription::transcription_start_from_recording);
}

}  // namespace tovemar::ipc
