// The desktop back-end's audio capture over ALSA: the PCM devices whose name
// hints offer capture and that open for capture ("null" left out), the PCM
// "default" as the default device, and a reader thread per stream that calls
// the sample and error callbacks.
#pragma once

#include <memory>

#include "platform/audio_capture.h"

namespace tovemar::platform::audio {

std::unique_ptr<AudioHost> make_alsa_host();

// The scripted host of the fixture file that TOVEMAR_AUDIO_FIXTURE names, or
// ALSA when it is unset or empty; a fixture that cannot be read is an error.
Result<std::unique_ptr<AudioHost>> make_audio_host_from_environment();

}  // namespace tovemar::platform::audio
