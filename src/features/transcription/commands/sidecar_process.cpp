/*
 * Starts a transcription job's outside programs, watches them until they end, and turns each
 * outcome into success or an error key. run_whisper_cli builds the speech-to-text command, learns
 * from the program's help text which optional flags it takes, and hands the finished SidecarRun to
 * run_sidecar_process. There the child is parked in the shared job entry, so a cancel and the
 * polling loop meet on the entry's lock, which is released for spawning, sleeping and the final
 * wait. Failures with a diagnosis go into the state's last process failure, while cancel, time-out
 * and quit return a key alone.
 */
#include "features/transcription/commands/sidecar_process.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>

#include "features/transcription/store/recording_files.h"
#include "features/transcription/store/text_rules.h"
#include "util/monotonic_clock.h"
#include "util/text.h"

namespace tovemar::transcription {

namespace {

// Yields the guard even when lock() reports an error: the error still holds the guard, and
// into_inner() hands it out. Callers therefore have no failure path for a poisoned mutex and work
// on with the value as it was left.
template <class T>
PoisonGuard<T> take(PoisonableMutex<T>& mutex) {
  auto guard = mutex.lock();
  if (!guard) return std::move(guard).error().into_inner();
  return std::move(*guard);
}

std::string display(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

// Fills the fields that every failure of a run shares. The caller adds what its own case knows:
// the error text, the exit code or the stderr snippet.
TranscriptionProcessFailure failure_of(const SidecarRun& run) {
  TranscriptionProcessFailure failure;
  failure.stage = run.stage;
  failure.runtime_source = run.runtime_source;
  failure.command_path = display(run.program);
  if (run.working_dir) failure.working_dir = display(*run.working_dir);
  return failure;
}

// A quit ends the job as a cancel would (no new program starts, the running
// one was killed by the quit, not by a fault of its own), but the user
// canceled nothing: the entry says so, unless the user did cancel as well.
Status cut_short_by_quit(const SharedJobEntry& entry) {
  {
    auto held = lock_entry(*entry);
    if (!held->cancel_requested) held->ended_by_quit = true;
  }
  return fail(std::string(kJobCanceled));
}

}  // namespace

std::string sidecar_failure_error_key(std::string_view stage) {
  return std::string(stage == "transcribe" ? kSafeRuntimeFailed : kRuntimeProcessFailed);
}

void store_last_process_failure(TranscriptionState& state, TranscriptionProcessFailure failure) {
  *take(*state.last_process_failure) = std::move(failure);
}

std::optional<TranscriptionProcessFailure> last_process_failure(TranscriptionState& state) {
  // The guard is a temporary that lives until the return value is built, so the copy is made under
  // the lock.
  return *take(*state.last_process_failure);
}

Status run_sidecar_process(TranscriptionState& state, const SharedJobEntry& entry, const SidecarRun& run) {
  platform::ChildCommand command;
  command.program = run.program;
  command.args = run.args;
  command.working_dir = run.working_dir;
  command.env_set = run.env_set;
  // Standard input stays away from the host's command channel, standard
  // output from its protocol output.
  command.stdin_mode = platform::ChildStream::Null;
  command.stdout_mode = platform::ChildStream::Null;
  command.stderr_mode = platform::ChildStream::Pipe;
  // The run's limit counts from here, and the cancel (a retirement's too)
  // reaches the program while it is still starting.
  const auto started = monotonic::now();
  const auto limit = std::chrono::seconds(run.timeout_seconds);
  command.start_limit = limit;
  // Takes the entry's lock each time it is asked, so spawn must be called without that lock held.
  command.start_stop = [&entry] { return lock_entry(*entry)->cancel_requested; };
  auto spawned = platform::ChildProcess::spawn(command);
  // Quit is tested before the error's own kind, so a start that was stopped or timed out during a
  // quit still marks the entry. The order below matters as well: only an error that is neither a
  // stop nor a time-out is recorded as a process failure.
  if (!spawned && platform::children_quitting()) return cut_short_by_quit(entry);
  if (!spawned && spawned.error().stopped) return fail(std::string(kJobCanceled));
  if (!spawned && spawned.error().timed_out) return fail(std::string(kTimeoutError));
  if (!spawned) {
    auto failure = failure_of(run);
    failure.spawn_error = spawned.error().text;
    store_last_process_failure(state, std::move(failure));
    return fail(spawned.error().not_found() ? std::string(kRuntimeMissing) : sidecar_failure_error_key(run.stage));
  }
  std::optional<platform::ChildProcess> replaced;
  {
    // A cancel that lands between the spawn and this store cannot find the new child here, but the
    // loop reads cancel_requested first on its first pass and ends the child then. An older child
    // still in the entry is moved out and destroyed after the lock is released.
    auto held = lock_entry(*entry);
    replaced = std::exchange(held->child, std::move(*spawned));
  }
  replaced.reset();

  std::optional<platform::ChildProcess> finished;
  platform::ChildExit exit;
  while (true) {
    // Declared outside the locked block so that a terminated child is destroyed only after the
    // lock is released, even when the block returns.
    std::optional<platform::ChildProcess> stopped;
    {
      auto held = lock_entry(*entry);
      // Kills the child and takes it out of the entry in one locked step, so no one else finds a
      // child that is already given up. It works without a child too, and then only the key is
      // returned.
      const auto stop = [&](std::string_view key) -> Status {
        if (held->child) {
          held->child->terminate();
          stopped = std::exchange(held->child, std::nullopt);
        }
        return fail(std::string(key));
      };
      // Cancel comes first: it wins over a time-out seen in the same pass, and over a child that
      // has gone from the entry. The limit is exceeded only when the elapsed time is greater than
      // it, and with a pass about every 200 ms the kill can come that much later.
      if (held->cancel_requested) return stop(kJobCanceled);
      if (monotonic::now() - started > limit) return stop(kTimeoutError);
      if (!held->child) return fail(std::string(kRuntimeMissing));
      auto polled = held->child->try_wait();
      if (!polled) {
        auto failure = failure_of(run);
        // The field also carries errors from polling and waiting, not just from the start.
        failure.spawn_error = polled.error();
        store_last_process_failure(state, std::move(failure));
        return fail(sidecar_failure_error_key(run.stage));
      }
      // Two layers: the outer result says whether the poll worked, the inner optional is empty
      // while the child still runs. An ended child is moved out of the entry, so the wait below
      // needs no lock.
      if (*polled) {
        exit = **polled;
        finished = std::exchange(held->child, std::nullopt);
        break;
      }
    }
    // Slept with the lock released, which is when a cancel can get at the entry.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The output readers finish once the child has ended.
  if (auto waited = finished->wait(); !waited) {
    auto failure = failure_of(run);
    failure.exit_code = exit.code;
    failure.spawn_error = waited.error();
    store_last_process_failure(state, std::move(failure));
    return fail(sidecar_failure_error_key(run.stage));
  }
  if (exit.success()) return {};
  // Reached only by an unsuccessful exit: a program that finished its work during a quit still
  // counts as a success.
  if (platform::children_quitting()) return cut_short_by_quit(entry);
  auto failure = failure_of(run);
  // A child ended by a signal has no exit code.
  failure.exit_code = exit.code;
  failure.stderr_snippet = stderr_snippet_from_bytes(finished->stderr_text());
  store_last_process_failure(state, std::move(failure));
  return fail(sidecar_failure_error_key(run.stage));
}

// Cuts the text at Unicode white space and compares whole words, so "-ng," matches "-ng" but
// "-ngl" does not, and "-nf,-nfa" stays one word that matches neither. The flag must not be empty,
// since two spaces in a row produce an empty word that would equal it.
bool help_lists_flag(std::string_view help, std::string_view flag) {
  std::size_t at = 0;
  std::string word;
  const auto check = [&] {
    std::size_t b = 0, e = word.size();
    while (b < e && (word[b] == ',' || word[b] == ';')) ++b;
    while (e > b && (word[e - 1] == ',' || word[e - 1] == ';')) --e;
    const bool hit = std::string_view(word).substr(b, e - b) == flag;
    word.clear();
    return hit;
  };
  while (at < help.size()) {
    const auto d = text::decode_utf8(help, at);
    if (text::is_white_space(d.cp)) {
      if (check()) return true;
    } else {
      word.append(help.substr(at, d.len));
    }
    at += d.len;
  }
  // The last word has no white space after it, so it is compared here.
  return check();
}

// Allows 2.5 times the audio's length plus 600 seconds, held between 900 and 7200. For 60 s the
// sum is 750, raised to 900; 1000 s gives 3100; 3600 s gives 9600, cut to 7200. An unknown or
// non-finite length gets the full 7200, and that early return also keeps NaN, which passes both
// comparisons, away from the integer cast.
std::uint64_t whisper_timeout_seconds(std::optional<double> audio_seconds) {
  if (!audio_seconds || !std::isfinite(*audio_seconds)) return 7200;
  const double raw = std::ceil(2.5 * *audio_seconds) + 600.0;
  if (raw < 900.0) return 900;
  if (raw > 7200.0) return 7200;
  return static_cast<std::uint64_t>(raw);
}

namespace {

// At most one of failed, timed_out and stopped is set, and the two flags can be true only when
// none of them is.
struct ProbeResult {
  bool ng = false;
  bool nfa = false;
  bool failed = false;
  bool timed_out = false;
  // The job's cancel (or its workspace's retirement) came first.
  bool stopped = false;
};

// Ends a probe that is given up on. The wait only reaps: the child was
// killed, and how it ended says nothing about the help text.
void end_probe(platform::ChildProcess& child) {
  child.terminate();
  (void)child.wait();
}

ProbeResult probe_whisper(const std::filesystem::path& program, const std::optional<std::filesystem::path>& dir,
                          const std::vector<std::pair<std::string, std::string>>& env_set,
                          const std::function<bool()>& stopped) {
  ProbeResult result;
  platform::ChildCommand command;
  command.program = program;
  command.args = {"--help"};
  command.working_dir = dir;
  command.env_set = env_set;
  command.stdout_mode = platform::ChildStream::Pipe;
  command.stderr_mode = platform::ChildStream::Pipe;
  // Taken before the spawn, so starting and running share the same 8 seconds.
  const auto started = monotonic::now();
  command.start_limit = std::chrono::seconds(8);
  command.start_stop = stopped;
  auto child = platform::ChildProcess::spawn(command);
  if (!child && child.error().stopped) {
    result.stopped = true;
    return result;
  }
  if (!child && child.error().timed_out) {
    result.timed_out = true;
    return result;
  }
  if (!child) {
    result.failed = true;
    return result;
  }
  while (true) {
    auto polled = child->try_wait();
    if (!polled) {
      end_probe(*child);
      result.failed = true;
      return result;
    }
    // An exit is looked at before stop and time-out, so a probe that has already ended is judged
    // by its result.
    if (*polled) {
      if (!(*polled)->success()) {
        result.failed = true;
        return result;
      }
      break;
    }
    if (stopped()) {
      end_probe(*child);
      result.stopped = true;
      return result;
    }
    if (monotonic::now() - started >= std::chrono::seconds(8)) {
      end_probe(*child);
      result.timed_out = true;
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Both pipes are read only after this wait, when the output is complete.
  if (!child->wait()) {
    result.failed = true;
    return result;
  }
  // The space keeps the last word of one stream from joining the first word of the other.
  const std::string help = text::lossy_utf8(child->stdout_text()) + " " + text::lossy_utf8(child->stderr_text());
  result.ng = help_lists_flag(help, "-ng");
  result.nfa = help_lists_flag(help, "-nfa");
  return result;
}

}  // namespace

std::optional<std::string> whisper_library_path(const std::filesystem::path& program, const char* existing) {
  std::error_code ec;
  // Made absolute against the application's working folder, because the child may start in another
  // one, where a relative entry would name a different place. For "/opt/rt/whisper-cli" and an
  // existing "/usr/lib" the result is "/opt/rt:/usr/lib".
  const auto folder = std::filesystem::absolute(program, ec).parent_path();
  if (ec || folder.empty()) return std::nullopt;
  const std::string& text = folder.native();
  if (text.find_first_of(":;$") != std::string::npos) return std::nullopt;
  // An empty value adds nothing; an empty entry would add the working folder.
  if (!existing || !*existing) return text;
  return text + ":" + existing;
}

Status run_whisper_cli(TranscriptionState& state, const SharedJobEntry& entry, const WhisperRuntime& runtime,
                       const std::filesystem::path& audio, const std::filesystem::path& output_base,
                       const std::string& language, const std::optional<std::filesystem::path>& working_dir) {
  SidecarRun run;
  run.stage = "transcribe";
  run.runtime_source = runtime.source;
  run.program = runtime.program;
  run.working_dir = working_dir;
  // Set before the probe, which receives the same environment: otherwise "--help" could fail to
  // load its libraries where the real run would not.
  if (auto libraries = whisper_library_path(runtime.program, std::getenv("LD_LIBRARY_PATH"))) {
    run.env_set.emplace_back("LD_LIBRARY_PATH", std::move(*libraries));
  }
  run.args = {"-m", runtime.model.string(), "-f", audio.string(), "-otxt", "-oj", "-l", language, "-of",
              output_base.string()};
  // One key per program file, however its path is written.
  std::error_code ec;
  const auto resolved = std::filesystem::canonical(runtime.program, ec);
  const std::string key = canonicalize_without_verbatim_prefix(ec ? runtime.program : resolved);
  std::optional<std::pair<bool, bool>> flags;
  {
    auto cache = take(*state.whisper_safe_flags);
    if (const auto found = cache->find(key); found != cache->end()) flags = found->second;
  }
  if (!flags) {
    // Probed with no lock held, so the job's cancel, its workspace's
    // retirement and quitting reach the probe as they reach a run, and no
    // other job waits for it. Two jobs may probe one program at once; both
    // read the same help text.
    const auto probed = probe_whisper(runtime.program, working_dir, run.env_set,
                                      [&entry] { return lock_entry(*entry)->cancel_requested; });
    if (probed.stopped) return fail(std::string(kJobCanceled));
    // A probe the quit killed tells nothing of the program: nothing is kept.
    if (platform::children_quitting()) return cut_short_by_quit(entry);
    if (probed.timed_out) {
      std::fprintf(stderr, "[tovemar] whisper-cli --help timed out for '%s'; safe flags will be omitted.\n",
                   key.c_str());
    } else if (probed.failed) {
      std::fprintf(stderr, "[tovemar] whisper-cli --help failed for '%s'; safe flags will be omitted.\n",
                   key.c_str());
    }
    std::fflush(stderr);
    // A failed or timed-out probe is kept as well, as two false flags, so later runs of the same
    // key skip the probe and go without them. When two jobs probed at once, emplace leaves the
    // first entry in place and each job uses its own reading.
    flags.emplace(probed.ng, probed.nfa);
    take(*state.whisper_safe_flags)->emplace(key, *flags);
  }
  if (flags->first) run.args.push_back("-ng");
  if (flags->second) run.args.push_back("-nfa");
  run.timeout_seconds = whisper_timeout_seconds(is_valid_wav_file(audio));
  return run_sidecar_process(state, entry, run);
}

TranscriptionJobRecord failed_job_record(std::string job_id, std::string session_id, std::string workspace_id,
                                         std::string error, std::int64_t at) {
  // Start and finish get the same time, as the job never ran.
  return {.job_id = std::move(job_id), .session_id = std::move(session_id), .workspace_id = std::move(workspace_id),
          .status = "failed", .progress_label = "ai.transcription.progress.failed", .error_message = std::move(error),
          .started_at = at, .finished_at = at};
}

void remove_transcription_temp_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // The error_code form reports instead of throwing, and a directory that does not exist is no
  // error.
  std::filesystem::remove_all(dir, ec);
  if (ec) {
    std::fprintf(stderr, "[tovemar] Failed to clean transcription temp directory '%s': %s\n", display(dir).c_str(),
                 ec.message().c_str());
    std::fflush(stderr);
  }
}

}  // namespace tovemar::transcription
