// A speech-to-text runtime folder for tests: the real audio converter
// (copied: a link is not a regular file, or wrapped in a script that logs its
// arguments), placeholder libraries and model, and a stand-in "whisper-cli"
// that speaks the real command line. The stand-in appends every argument
// line to "whisper-args.log" beside it, answers "--help" listing "-ng," and
// "-nfa", and writes "<base>.txt" and "<base>.json" after the mode named in
// the file "whisper-mode" beside it:
//   (none)   two segments in Swedish, "[size <bytes of the -f file>]" in the text
//   fail     a path on standard error, exit 1
//   sleep    sleeps a minute
//   slow     sleeps two seconds, then as (none)
//   blank    a transcript of white space only
//   badjson  good text output, JSON that does not parse
//   badjson2 like badjson for "chunk-002" only
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/child_process.h"

namespace tovemar::testing {

inline void write_executable(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

inline constexpr const char* kWhisperStandin = R"sh(#!/bin/sh
here=$(dirname "$0")
echo "$*" >> "$here/whisper-args.log"
if [ "$1" = "--help" ]; then
  echo "usage: whisper-cli [options] file0.wav"
  echo "  -ng,       --no-gpu        [false  ] disable GPU"
  echo "  -nfa,      --no-flash-attn [false  ] disable flash attention"
  exit 0
fi
base=""; audio=""
while [ $# -gt 0 ]; do
  case "$1" in
    -of) base="$2"; shift ;;
    -f) audio="$2"; shift ;;
  esac
  shift
done
mode=$(cat "$here/whisper-mode" 2>/dev/null)
size=$(stat -c %s "$audio")
case "$mode" in
  fail) echo "cannot read model /opt/models/x.bin" >&2; exit 1 ;;
  sleep) sleep 60; exit 0 ;;
  slow) sleep 2 ;;
  blank) printf '  \n' > "$base.txt"; printf '{"transcription":[{"text":"   ","offsets":{"from":0,"to":10}}]}' > "$base.json"; exit 0 ;;
esac
printf 'Hej och välkommen [size %s]\n' "$size" > "$base.txt"
case "$mode" in
  badjson) printf '{"transcription": [' > "$base.json"; exit 0 ;;
  badjson2) case "$base" in *chunk-002) printf '{oops' > "$base.json"; exit 0 ;; esac ;;
esac
cat > "$base.json" <<EOF
{"result":{"language":"sv"},"transcription":[
 {"text":" Hej och välkommen [size $size]","offsets":{"from":0,"to":1200}},
 {"text":" Nu börjar vi","offsets":{"from":1200,"to":2400}}]}
EOF
)sh";

// Fills <dir> with a complete runtime; `log_ffmpeg` wraps the converter in a
// script that appends its arguments to "ffmpeg-args.log" first.
inline void write_transcription_runtime(const std::filesystem::path& dir, bool log_ffmpeg = false) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  write_executable(dir / "whisper-cli", kWhisperStandin);
  if (log_ffmpeg) {
    write_executable(dir / "ffmpeg", "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/ffmpeg-args.log\"\n"
                                     "exec /usr/bin/ffmpeg -nostdin -loglevel error \"$@\"\n");
  } else {
    fs::copy_file("/usr/bin/ffmpeg", dir / "ffmpeg", fs::copy_options::overwrite_existing);
  }
  for (const char* name : {"ggml-base.bin", "libwhisper.so", "libggml-base.so", "libggml-cpu.so", "libggml.so"}) {
    std::ofstream(dir / name) << "placeholder";
  }
}

// A WAV made by the real converter: a tone of that many seconds.
inline bool make_tone_wav(const std::filesystem::path& path, double seconds, int rate = 44100, int channels = 2) {
  platform::ChildCommand command;
  command.program = "/usr/bin/ffmpeg";
  command.args = {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                  "-i", "sine=frequency=440:sample_rate=" + std::to_string(rate), "-t", std::to_string(seconds),
                  "-ac", std::to_string(channels), path.string()};
  auto child = platform::ChildProcess::spawn(command);
  if (!child) return false;
  auto ended = child->wait();
  return ended && ended->success();
}

}  // namespace tovemar::testing
