// The device check (free disk and memory against the catalogue's tiers) and
// the size of the local AI folder.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <limits>
#include <set>

#include "features/local_ai/runtime/runtime_state.h"

namespace tovemar::local_ai {

namespace {

// Turns two measurements, free disk and total memory, into the tiers a device can hold, one
// recommended tier and any warnings. The figures come through a replaceable hook in the
// environment, while the judgement depends only on its arguments. A figure that could not be read
// stays empty all the way through, so it fits no tier and raises its warning. Folder sizes are
// added up separately by a recursive walk.
constexpr float kFreeDiskWarningGb = 10.0f;
constexpr float kMemoryWarningGb = 8.0f;
constexpr std::string_view kDiskWarning = "Free disk space is low for Local AI setup.";
constexpr std::string_view kMemoryWarning = "This device may be below the practical Local AI memory floor.";

// Bytes to GiB in single precision, as the tiers' requirements are compared.
std::optional<float> gib(std::optional<std::uint64_t> bytes) {
  if (!bytes) return std::nullopt;
  constexpr float kStep = 1.0f / 1024.0f;
  // Only this conversion rounds, as the steps of 1/1024 are exact. 8589934592 bytes give 8.0, and
  // so does one byte less.
  float v = static_cast<float>(*bytes);
  v *= kStep;
  v *= kStep;
  v *= kStep;
  return v;
}

void add_once(std::vector<ModelTier>& list, ModelTier t) {
  if (std::find(list.begin(), list.end(), t) == list.end()) list.push_back(t);
}

bool contains(const std::vector<ModelTier>& list, ModelTier t) {
  return std::find(list.begin(), list.end(), t) != list.end();
}

// Standard comes before Low even when both fit, and High is the last resort, taken only when the
// caller allows it.
std::optional<ModelTier> pick(const std::vector<ModelTier>& list, bool high_allowed) {
  if (contains(list, ModelTier::Standard)) return ModelTier::Standard;
  if (contains(list, ModelTier::Low)) return ModelTier::Low;
  if (high_allowed && contains(list, ModelTier::High)) return ModelTier::High;
  return std::nullopt;
}

std::uint64_t size_walk(const fs::path& path, std::set<std::pair<dev_t, ino_t>>& visited) {
  struct stat st {};
  // Follows links, so a linked file counts with its target's size. What cannot be read counts as
  // zero.
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  // A link back to a folder already on the way (or seen before) is not
  // descended again, so a cycle of links ends.
  if (!visited.insert({st.st_dev, st.st_ino}).second) return 0;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::uint64_t part = size_walk(it->path(), visited);
    // Compares against the room left before adding, so the total stops at the maximum instead of
    // wrapping.
    total = part > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                     : total + part;
  }
  return total;
}

}  // namespace

LocalAiCapabilitySummary summarize_capability(const DeviceMeasurement& measured,
                                              const std::vector<LocalAiModelCatalogEntry>& entries,
                                              std::int64_t checked_at) {
  LocalAiCapabilitySummary out;
  out.free_disk_gb = gib(measured.free_disk_bytes);
  out.total_memory_gb = gib(measured.total_memory_bytes);
  std::vector<ModelTier> candidates;
  for (const auto& e : entries) {
    if (e.deprecated) continue;
    // With 12 GiB free and 16 GiB of memory, the built-in low tier (10 and 8) fits, but standard
    // fails on its 18 GiB of disk.
    const bool fits = out.free_disk_gb && out.total_memory_gb && *out.free_disk_gb >= e.min_disk_gb &&
                      *out.total_memory_gb >= e.min_ram_gb;
    if (!fits) continue;
    add_once(out.supported_tiers, e.tier);
    if (e.allow_recommended_default) add_once(candidates, e.tier);
  }
  // Entries that allow being a default decide first. Without one, the supported tiers are used but
  // High is left out.
  out.recommended_tier = candidates.empty() ? pick(out.supported_tiers, false) : pick(candidates, true);
  out.can_install_any = out.recommended_tier.has_value();
  // Separate from the tiers' own limits; exactly 10.0 gives no warning.
  if (!out.free_disk_gb || *out.free_disk_gb < kFreeDiskWarningGb) out.warnings.emplace_back(kDiskWarning);
  if (!out.total_memory_gb || *out.total_memory_gb < kMemoryWarningGb) out.warnings.emplace_back(kMemoryWarning);
  out.checked_at = checked_at;
  return out;
}

LocalAiCapabilitySummary measure_local_ai_capability(const LocalAiRuntimeState& state,
                                                     const std::vector<LocalAiModelCatalogEntry>& entries) {
  return summarize_capability(state.env().measure_device(state.app_data_dir), entries, state.now_millis());
}

DeviceMeasurement measure_device(const fs::path& dir) {
  DeviceMeasurement out;
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) == 0) {
    out.free_disk_bytes = static_cast<std::uint64_t>(vfs.f_bfree) * static_cast<std::uint64_t>(vfs.f_frsize);
  }
  struct sysinfo info {};
  if (::sysinfo(&info) == 0) {
    // The kernel counts memory in units of mem_unit bytes; both factors are widened before
    // multiplying.
    out.total_memory_bytes = static_cast<std::uint64_t>(info.totalram) * static_cast<std::uint64_t>(info.mem_unit);
  }
  return out;
}

std::uint64_t directory_size_bytes(const fs::path& path) {
  // New for each call, so a folder seen in an earlier measurement is counted again.
  std::set<std::pair<dev_t, ino_t>> visited;
  return size_walk(path, visited);
}

}  // namespace tovemar::local_ai
