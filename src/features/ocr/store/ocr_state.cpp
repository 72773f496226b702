// OCR working directories, the start-up clean-up, the upload checks and the
// job table's shared steps.
#include "features/ocr/store/ocr_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <vector>

#include "db/source_file_path.h"
#include "util/bounded_copy.h"
#include "util/ids.h"
#include "util/text.h"

namespace tovemar::ocr {

namespace fs = std::filesystem;

// Claims a private directory for a job, puts the upload in it and removes it afterwards, and keeps
// the shared job table. The claim is a locked reservation file beside the directory:
// reserve_ocr_working_directory() makes both, OcrWorkingDirectory removes them, and
// ocr_state_new() clears what a crashed run left. An upload passes validate_ocr_upload() on its
// stated facts, then materialize_ocr_source_file() on its real content. Where the table and an
// entry are both locked, the table comes first.
TOVEMAR_RECORD_DEFINE(OcrSessionRecord)
TOVEMAR_RECORD_DEFINE(OcrJobRecord)
TOVEMAR_RECORD_DEFINE(OcrStartUploadedFileInput)
TOVEMAR_RECORD_DEFINE(OcrSessionPatchInput)

namespace {

// Shared by the reserving and the clean-up code: with two different suffixes, left-over
// reservations would no longer be found.
constexpr std::string_view kReservationSuffix = ".ocr-job";

std::error_code errno_code() { return {errno, std::generic_category()}; }

// The exact lower-case, hyphenated text of a version-4 UUID.
bool is_lower_uuid_v4(std::string_view s) {
  if (!ids::is_uuid_text(s)) return false;
  for (char c : s) {
    if (c >= 'A' && c <= 'F') return false;
  }
  // Index 14 is the version digit, after 8 digits, a hyphen, 4 digits and another hyphen.
  return s[14] == '4';
}

// The reservation is free: a regular file (no link) whose lock nobody holds.
bool reservation_is_free(const fs::path& reservation) {
  struct stat st {};
  if (::lstat(reservation.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return false;
  // O_NOFOLLOW closes the gap after lstat: if the name has become a link since, the open fails.
  files::UniqueFd fd(::open(reservation.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  // A running job keeps its lock, so the attempt fails at once instead of waiting. The system
  // drops a dead process's locks, which is what makes its reservations free. The lock taken here
  // ends when fd closes on return.
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

// The working directories an earlier run left behind, and their
// reservations. A reservation is made before its directory and goes after
// it, so a crash leaves a directory with its reservation, or a reservation
// alone (killed between the two steps of a reservation or of a removal): a
// free reservation goes with its directory, if any. A directory without a
// reservation is never a job's and stays. The root must be a real folder of
// the data folder: a link elsewhere is not ours to clean; so must every
// directory (a link at a job's name stays, and so does its reservation).
void clean_up_left_over_directories(const fs::path& app_data_dir) {
  std::error_code ec;
  // Links leading to the data folder itself are resolved first, so the comparison below only trips
  // on a link at ocr or jobs.
  const fs::path base = fs::canonical(app_data_dir, ec);
  if (ec) return;
  const fs::path root = base / "ocr" / "jobs";
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec || canonical_root != root) return;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  // Collected first and removed after the loop, so the directory does not change while it is being
  // read.
  std::vector<std::pair<fs::path, fs::path>> removable;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.size() < 8 || !name.ends_with(kReservationSuffix)) continue;
    const std::string id = name.substr(0, name.size() - kReservationSuffix.size());
    if (!is_lower_uuid_v4(id)) continue;
    const fs::path dir = root / id;
    struct stat dir_st {};
    // Only ENOENT counts as missing. After any other lstat failure the directory is treated as
    // present and has to pass the canonical check.
    const bool dir_missing = ::lstat(dir.c_str(), &dir_st) != 0 && errno == ENOENT;
    if (!dir_missing) {
      std::error_code dir_ec;
      if (fs::canonical(dir, dir_ec) != dir || dir_ec) continue;
    }
    if (!reservation_is_free(it->path())) continue;
    removable.emplace_back(dir, it->path());
  }
  for (const auto& [dir, reservation] : removable) remove_ocr_temp_dir(dir, reservation);
}

}  // namespace

std::shared_ptr<OcrJobEntry> make_ocr_job_entry(OcrJobSlot slot) {
  return std::make_shared<OcrJobEntry>(lock_ranks::kOcrJobEntry, std::move(slot));
}

fs::path ocr_jobs_root(const fs::path& app_data_dir) { return app_data_dir / "ocr" / "jobs"; }

std::shared_ptr<OcrState> ocr_state_new(fs::path app_data_dir, std::optional<fs::path> resource_dir) {
  // Runs before the state exists, so no job of this state can have a reservation yet, and before
  // app_data_dir is moved from.
  clean_up_left_over_directories(app_data_dir);
  auto state = std::make_shared<OcrState>();
  state->app_data_dir = std::move(app_data_dir);
  state->resource_dir = std::move(resource_dir);
  return state;
}

OcrWorkingDirectory::~OcrWorkingDirectory() { release(); }

void OcrWorkingDirectory::release() {
  // Lets the destructor run after an explicit release() without removing anything a second time.
  if (released_) return;
  released_ = true;
  handle_.close();
  remove_ocr_temp_dir(dir_, reservation_);
}

Result<OcrWorkingDirectory> reserve_ocr_working_directory(const fs::path& app_data_dir, std::string_view job_id) {
  const fs::path root = ocr_jobs_root(app_data_dir);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail("Failed to prepare OCR working directory: " + ec.message());
  const fs::path reservation = root / (std::string(job_id) + std::string(kReservationSuffix));
  // O_EXCL refuses a job id that already has a reservation instead of sharing it.
  files::UniqueFd fd(::open(reservation.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail("Failed to reserve OCR working directory: " + errno_code().message());
  if (::flock(fd.get(), LOCK_EX) != 0) {
    const auto err = errno_code();
    fd.close();
    std::filesystem::remove(reservation, ec);
    return fail("Failed to reserve OCR working directory: " + err.message());
  }
  const fs::path dir = root / std::string(job_id);
  // An existing directory is an error here too, so a job never starts among another one's files.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // errno is saved first, because the close and the removal that follow may overwrite it.
    const auto err = errno_code();
    fd.close();
    fs::remove(reservation, ec);
    return fail("Failed to create OCR working directory: " + err.message());
  }
  // The open descriptor moves into the result and carries the lock with it, so the claim lasts
  // until the handle is closed.
  return OcrWorkingDirectory(std::move(fd), dir, reservation);
}

void remove_ocr_temp_dir(const fs::path& dir, const fs::path& reservation) {
  std::error_code ec;
  // symlink_status looks at the name itself, so a dangling link counts as present, and remove_all
  // then removes the link and not its target.
  if (fs::exists(fs::symlink_status(dir, ec))) {
    fs::remove_all(dir, ec);
    if (ec) {
      std::fprintf(stderr, "[tovemar] Failed to clean OCR temp directory '%s': %s\n", dir.string().c_str(),
                   ec.message().c_str());
      std::fflush(stderr);
    }
  }
  std::error_code check;
  const auto st = fs::symlink_status(dir, check);
  // The reservation goes only once the directory is known to be gone; after a failed removal it
  // stays, so the next start can find the directory. Other errors have to be excluded, since
  // exists() is false for an unknown status too.
  if (!check || check == std::errc::no_such_file_or_directory) {
    if (!fs::exists(st)) fs::remove(reservation, ec);
  }
}

// " Scan.PDF " gives "pdf". Any other ending gives "image", even one that validate_ocr_upload()
// refuses.
std::string ocr_input_kind_for_file_name(std::string_view file_name) {
  return text::ascii_lower(text::trim(file_name)).ends_with(".pdf") ? "pdf" : "image";
}

// Looks only at what the request states and opens no file. The first failed check decides the
// error key.
Status validate_ocr_upload(const OcrStartUploadedFileInput& input) {
  const std::string name = text::ascii_lower(text::trim(input.file_name));
  if (name.empty()) return fail("ai.ocr.error.missingFile");
  static constexpr std::string_view kAccepted[] = {".pdf", ".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff"};
  bool accepted = false;
  for (auto ext : kAccepted) accepted = accepted || (name.size() > 3 && name.ends_with(ext));
  if (!accepted) return fail("ai.ocr.error.unsupportedFormat");
  if (input.size_bytes == 0) return fail("ai.ocr.error.emptyFile");
  if (input.size_bytes > kOcrMaxUploadBytes) return fail("ai.ocr.error.fileTooLarge");
  const bool has_path = input.source_path && !text::is_blank(*input.source_path);
  const bool has_bytes = input.file_bytes && !input.file_bytes->empty();
  if (!has_path && !has_bytes) return fail("ai.ocr.error.unreadableFile");
  return {};
}

std::optional<std::string> upload_file_component(std::string_view file_name) {
  // Cuts at both kinds of separator, whichever system the name came from: "C:\scans\a.png" gives
  // "a.png", while "scans/" leaves nothing and is refused.
  const auto cut = file_name.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? file_name : file_name.substr(cut + 1);
  // A NUL would end the name early at the system call.
  if (last.empty() || last == "." || last == ".." || last.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(last);
}

Result<fs::path> materialize_ocr_source_file(const OcrStartUploadedFileInput& input, const fs::path& working_dir) {
  const auto component = upload_file_component(input.file_name);
  if (!component) return fail("ai.ocr.error.missingFile");
  const fs::path target = working_dir / *component;
  std::error_code ec;
  if (const auto source = text::normalize_optional_text(input.source_path)) {
    if (source->find('\0') != std::string::npos) return fail("ai.ocr.error.missingFile");
    auto valid = db::validate_source_file_path(*source);
    if (!valid) {
      // Only a missing source gets the OCR error key; other refusals keep the key of the path
      // check.
      if (valid.error() == "error.invalidSourcePath.notFound") return fail("ai.ocr.error.missingFile");
      return fail(valid.error());
    }
    // The size of the file opened, before a byte is written.
    auto copied = files::copy_file_bounded(*valid, target, kOcrMaxUploadBytes);
    if (!copied) {
      return fail(copied.error() == files::CopyRefusal::TooLarge ? "ai.ocr.error.fileTooLarge"
                                                                 : "ai.ocr.error.unreadableFile");
    }
  } else {
    if (!input.file_bytes) return fail("ai.ocr.error.unreadableFile");
    if (input.file_bytes->size() > kOcrMaxUploadBytes) return fail("ai.ocr.error.fileTooLarge");
    files::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return fail("ai.ocr.error.unreadableFile");
    const auto& bytes = *input.file_bytes;
    // write_all() returns an error, so a true value means failure. The close is checked too, as
    // some write errors only show there.
    if (files::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) ||
        !fd.close()) {
      return fail("ai.ocr.error.unreadableFile");
    }
  }
  // Measures what was really written, which catches an empty source file whose upload claimed a
  // size.
  const auto size = fs::file_size(target, ec);
  if (ec) return fail("ai.ocr.error.unreadableFile");
  if (size == 0) return fail("ai.ocr.error.emptyFile");
  if (size > kOcrMaxUploadBytes) return fail("ai.ocr.error.fileTooLarge");
  return target;
}

void update_ocr_job(OcrJobMap& jobs, const std::string& job_id, std::string status,
                    std::optional<std::string> progress_label, std::optional<std::string> error_message,
                    std::optional<std::int64_t> finished_at) {
  auto map = lock_anyway(jobs);
  const auto it = map->find(job_id);
  // A job that cancel_workspace_ocr_jobs() has taken out of the table is no longer found, so its
  // late updates are dropped.
  if (it == map->end()) return;
  auto slot = lock_anyway(*it->second);
  // A canceled job keeps its record: progress that arrives afterwards does not overwrite it.
  if (slot->canceled) return;
  slot->job.status = std::move(status);
  slot->job.progress_label = std::move(progress_label);
  slot->job.error_message = std::move(error_message);
  slot->job.finished_at = finished_at;
  if (finished_at) slot->child.reset();
}

Status check_ocr_job_interrupt(OcrJobEntry& entry, const OcrClock& clock,
                               std::chrono::steady_clock::time_point started) {
  {
    auto slot = lock_anyway(entry);
    if (slot->canceled || slot->retired) return fail("ai.ocr.error.canceled");
  }
  // Quitting ends the job as a cancel would, before it starts on another
  // page (a job that waited for the PDF library would render one first).
  if (platform::children_quitting()) return fail("ai.ocr.error.canceled");
  // Checked last, so a job that is both canceled and too late reports the cancel. A job exactly at
  // the limit may still go on.
  if (clock.now() - started > kOcrJobTimeLimit) return fail("ai.ocr.error.timeout");
  return {};
}

void cancel_workspace_ocr_jobs(OcrState& state, std::string_view workspace_id, std::string_view locator) {
  auto map = lock_anyway(*state.jobs);
  std::vector<std::string> retired;
  for (auto& [id, entry] : *map) {
    auto slot = lock_anyway(*entry);
    if (slot->job.workspace_id != workspace_id || (slot->job.job_id != locator && slot->job.session_id != locator)) {
      continue;
    }
    // Erasing the entry from the table would not stop the work, since run_tesseract() and
    // check_ocr_job_interrupt() look at the entry itself; they see this flag and end as canceled.
    slot->retired = true;
    if (slot->child) {
      slot->child->terminate();
      slot->child.reset();
    }
    retired.push_back(id);
  }
  // Erased after the loop, because erasing inside it would invalidate the iterator and could
  // destroy an entry whose lock is still held. The table stays locked throughout.
  for (const auto& id : retired) map->erase(id);
}

}  // namespace tovemar::ocr
