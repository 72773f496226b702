// Native clean-up of a retired workspace's directories.
#include "workspace_access/external_cleanup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "util/files.h"
#include "util/text.h"
#include "workspace_access/store_manifest.h"

namespace tovemar::workspace_access {

namespace fs = std::filesystem;

namespace {

// Removes what a retired workspace left on disk, one action per call. An action names a store and
// a locator: the work behind that store is stopped first through a participant callback, then a
// lease or marker file is probed with a non-blocking lock, and the directory goes last. Recording
// and transcription directories are deleted here after canonical-path checks, while an OCR
// directory is handed to a callback whose effect is then verified on disk. No state is kept
// between calls, so the file system decides each time and a directory already gone counts as done.
constexpr std::string_view kLeaseFile = ".replacement-lease";
constexpr std::string_view kOcrMarkerSuffix = ".ocr-job";

// Component-wise: `inner` lies below `outer` and is not `outer` itself.
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  // Comparing components instead of characters keeps out a sibling with the same prefix:
  // /data/jobs2 is not inside /data/jobs, because "jobs2" differs from "jobs". Both paths must
  // already be canonical, since links and ".." are not resolved here.
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  // Equal paths exhaust both iterators and give false, so a store directory cannot pass as its own
  // target.
  return i != inner.end();
}

// The target's canonical form, inside the store and a directory (links
// followed), or a code.
Result<fs::path> checked_target(const fs::path& target, const fs::path& canonical_store) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(target, ec);
  // canonical() also fails for a path that does not exist, so a target that vanishes after the
  // caller's existence test is an error here, not a success.
  if (ec) return fail(std::string(kExternalPathUnavailable));
  if (!strictly_inside(canonical, canonical_store) || !fs::is_directory(canonical, ec)) {
    return fail(std::string(kExternalPathEscape));
  }
  return canonical;
}

// Opens an existing file for reading and writing and tries an immediate
// exclusive lock; true when the lock was taken (and is released again).
enum class LockProbe { Free, Held, Missing };
LockProbe probe_exclusive_lock(const fs::path& file, int extra_flags) {
  files::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC | extra_flags));
  // With O_NOFOLLOW a symbolic link fails to open with ELOOP and so reads as Held, which makes the
  // callers leave the directory alone.
  if (!fd.valid()) return errno == ENOENT ? LockProbe::Missing : LockProbe::Held;
  // flock is per open file description, so a holder in this process is seen
  // too (an fcntl lock would not conflict within one process).
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return LockProbe::Held;
  return LockProbe::Free;
}

Status delete_ocr_job_directory(const ExternalCleanupParticipants& participants, std::string_view locator) {
  std::error_code ec;
  const fs::path root = fs::canonical(participants.ocr_data_dir, ec);
  if (ec) return fail(std::string(kExternalRootUnavailable));
  const fs::path jobs = root / "ocr" / "jobs";
  const fs::path target = jobs / std::string(locator);
  // symlink_status does not follow the last component, so a dangling link still counts as existing
  // and goes on to the path check instead of being taken for a finished deletion.
  const bool exists = fs::exists(fs::symlink_status(target, ec));
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(std::string(kExternalDeleteFailed));
  if (!exists) return {};
  const fs::path canonical = fs::canonical(target, ec);
  // The root is canonical already, so any difference means that "ocr", "jobs" or the locator
  // itself is a link.
  if (ec || canonical != target) return fail(std::string(kExternalPathEscape));

  // The marker is a running job's lock: it must be a plain file we can lock.
  const fs::path marker = jobs / (std::string(locator) + std::string(kOcrMarkerSuffix));
  struct stat st{};
  if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(std::string(kExternalDeleteFailed));
  // Missing is refused as well as Held: the marker was there for lstat a moment ago, so its
  // absence now means something else is changing it.
  if (probe_exclusive_lock(marker, O_NOFOLLOW) != LockProbe::Free) return fail(std::string(kExternalDeleteFailed));

  // The callback returns nothing, so success is judged by looking for the directory again
  // afterwards.
  participants.remove_ocr_job_directory(target, marker);
  const bool still_there = fs::exists(fs::symlink_status(target, ec));
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(std::string(kExternalDeleteFailed));
  if (still_there) return fail(std::string(kExternalDeleteFailed));
  return {};
}

}  // namespace

bool replacement_lease_held(const fs::path& root, std::string_view name) {
  return probe_exclusive_lock(root / std::string(name) / std::string(kLeaseFile), 0) == LockProbe::Held;
}

Status delete_locator_directory(const fs::path& base, const fs::path& store_dir, std::string_view locator) {
  // The locator is validated before it is joined to a path, and the canonical checks below then
  // cover what links could do.
  TRY(validate_native_locator(locator));
  if (!files::metadata_readable(store_dir)) return {};
  std::error_code ec;
  const fs::path canonical_base = fs::canonical(base, ec);
  if (ec) return fail(std::string(kExternalRootUnavailable));
  const fs::path canonical_store = fs::canonical(store_dir, ec);
  if (ec) return fail(std::string(kExternalRootUnavailable));
  if (!strictly_inside(canonical_store, canonical_base)) return fail(std::string(kExternalPathEscape));

  const fs::path target = store_dir / std::string(locator);
  if (!files::metadata_readable(target)) return {};
  TRY(checked_target(target, canonical_store));
  // Again just before removal, so a link planted meanwhile cannot redirect it.
  const fs::path final_target = TRY(checked_target(target, canonical_store));
  fs::remove_all(final_target, ec);
  if (ec) return fail(std::string(kExternalDeleteFailed));
  return {};
}

Result<std::size_t> sweep_orphan_job_directories(const fs::path& app_data_dir, const fs::path& jobs_dir,
                                                 const std::set<std::string>& live_job_ids) {
  if (!files::metadata_readable(jobs_dir)) return std::size_t{0};
  std::vector<std::string> orphans;
  std::error_code ec;
  fs::directory_iterator it(jobs_dir, ec);
  if (ec) return fail(std::string(kExternalOrphanScanFailed));
  // A failed increment sets ec and turns the iterator into the end iterator, so the loop just
  // stops; the check after it tells an aborted scan from a complete one.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name) || !validate_native_locator(name) || live_job_ids.contains(name)) continue;
    if (replacement_lease_held(jobs_dir, name)) continue;
    orphans.push_back(name);
  }
  if (ec) return fail(std::string(kExternalOrphanScanFailed));
  // Directory order is unspecified, so sorting makes the cut predictable: of 70 orphans the first
  // 64 by name go now and 6 are left for a later sweep.
  std::ranges::sort(orphans);
  if (orphans.size() > kOrphanSweepLimit) orphans.resize(kOrphanSweepLimit);
  // Deletion starts once the scan is over, so the iterator never walks a directory that is being
  // changed. A failure ends the sweep, with the earlier names already removed.
  for (const auto& name : orphans) TRY_VOID(delete_locator_directory(app_data_dir, jobs_dir, name));
  return orphans.size();
}

Status execute_native_external_action(const fs::path& app_data_dir, const ExternalCleanupParticipants& participants,
                                      const WorkspaceExternalActionKey& key) {
  const StoreId store = TRY(external_store_id_from_name(key.store_id));
  const fs::path transcription_dir = app_data_dir / "transcription";
  switch (store) {
    case store::kRecordingDirectories: {
      const fs::path recordings = transcription_dir / "recordings";
      // Capture is stopped before the lease is probed and the directory deleted; otherwise the
      // recorder could still be writing into it.
      participants.take_recording(key.workspace_id, key.locator_token);
      if (replacement_lease_held(recordings, key.locator_token)) return fail(std::string(kExternalDeleteFailed));
      return delete_locator_directory(app_data_dir, recordings, key.locator_token);
    }
    case store::kTranscriptionJobDirectories: {
      const fs::path jobs = transcription_dir / "jobs";
      auto ids = participants.stop_transcription_jobs(key.workspace_id, key.locator_token);
      const std::string locator = TRY(validate_native_locator(key.locator_token));
      // A leased locator directory without a stopped job must be listed explicitly, because the
      // sweep silently skips held leases. With ids {"a"} and locator "b", "b" is added, and if its
      // lease is held the action fails instead of reporting success.
      if (files::metadata_readable(jobs / locator / std::string(kLeaseFile)) &&
          std::ranges::find(ids, locator) == ids.end()) {
        ids.push_back(locator);
      }
      for (const auto& id : ids) {
        // The lease is probed per id just before its deletion, so a held one fails the action
        // after earlier ids may already be gone; a repeated run treats those as done.
        if (replacement_lease_held(jobs, id)) return fail(std::string(kExternalDeleteFailed));
        TRY_VOID(delete_locator_directory(app_data_dir, jobs, id));
      }
      // The locator's own directory goes here when no job was running for it.
      TRY(sweep_orphan_job_directories(app_data_dir, jobs, participants.live_transcription_job_ids()));
      return {};
    }
    case store::kOcrJobDirectories: {
      const std::string locator = TRY(validate_native_locator(key.locator_token));
      participants.cancel_ocr_jobs(key.workspace_id, locator);
      return delete_ocr_job_directory(participants, locator);
    }
    default:
      return fail(std::string(kExternalActionNotNative));
  }
}

}  // namespace tovemar::workspace_access
