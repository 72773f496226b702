// The OCR program run.
#include "features/ocr/jobs/tesseract_run.h"

#include <thread>

#include "util/files.h"
#include "util/text.h"

namespace tovemar::ocr {

Result<std::string> run_tesseract(const ResolvedOcrRuntime& runtime, OcrJobEntry& entry, const OcrClock& clock,
                                  const std::filesystem::path& picture, const std::filesystem::path& output_base,
                                  const std::vector<std::string>& extra_args) {
  platform::ChildCommand command;
  command.program = runtime.tesseract_path;
  command.args = {picture.string(), output_base.string(), "-l", "swe+eng", "quiet"};
  command.args.insert(command.args.end(), extra_args.begin(), extra_args.end());
  // One OpenMP thread: with more, its threads spin waiting for each other
  // whenever other programs keep the processors busy, and a receipt that
  // takes a second on one thread takes minutes. Set here whatever the
  // application's own environment says.
  command.env_set = {{"TESSDATA_PREFIX", runtime.tessdata_dir.string()}, {"OMP_THREAD_LIMIT", "1"}};
  // Never the host's command channel: no input, output discarded.
  command.stdin_mode = platform::ChildStream::Null;
  command.stdout_mode = platform::ChildStream::Null;
  command.stderr_mode = platform::ChildStream::Null;
  // The limit counts from here; the cancel, a retirement and the limit reach
  // the program while it is still starting.
  const auto started = clock.now();
  const auto stopped = [&] {
    auto slot = lock_anyway(entry);
    return slot->canceled || slot->retired;
  };
  command.start_stop = [&] { return stopped() || clock.now() - started > kTesseractTimeLimit; };
  auto spawned = platform::ChildProcess::spawn(command);
  if (!spawned) {
    // Quitting ends the job as a cancel would.
    if (platform::children_quitting()) return fail("ai.ocr.error.canceled");
    if (spawned.error().stopped) return fail(stopped() ? "ai.ocr.error.canceled" : "ai.ocr.error.timeout");
    return fail(spawned.error().not_found() ? "ai.ocr.error.runtimeMissing" : "ai.ocr.error.extractFailed");
  }
  {
    auto slot = lock_anyway(entry);
    slot->child.reset();
    slot->child.emplace(std::move(*spawned));
  }
  while (true) {
    {
      auto slot = lock_anyway(entry);
      if (slot->canceled || slot->retired) {
        if (slot->child) slot->child->terminate();
        slot->child.reset();
        return fail("ai.ocr.error.canceled");
      }
      if (clock.now() - started > kTesseractTimeLimit) {
        if (slot->child) slot->child->terminate();
        slot->child.reset();
        return fail("ai.ocr.error.timeout");
      }
      if (!slot->child) return fail("ai.ocr.error.runtimeMissing");
      auto status = slot->child->try_wait();
      if (!status) {
        // A child whose state cannot be asked is not left behind.
        slot->child->terminate();
        slot->child.reset();
        return fail("ai.ocr.error.extractFailed");
      }
      if (*status) {
        const bool ok = (*status)->success();
        slot->child.reset();
        if (!ok) return fail(platform::children_quitting() ? "ai.ocr.error.canceled" : "ai.ocr.error.extractFailed");
        break;
      }
    }
    if (clock.sleep) {
      clock.sleep(kTesseractPoll);
    } else {
      std::this_thread::sleep_for(kTesseractPoll);
    }
  }
  auto output = output_base;
  output += ".txt";
  auto bytes = files::read_whole_file(output);
  if (!bytes || !*bytes || !text::is_valid_utf8(**bytes)) return std::string();
  std::string t;
  for (char c : **bytes) {
    if (c != '\r') t.push_back(c);
  }
  return text::trimmed(t);
}

}  // namespace tovemar::ocr
