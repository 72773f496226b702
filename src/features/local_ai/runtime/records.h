// The local AI records: the persisted state ("state.json"), the device
// summary, the snapshot the commands answer and the change event carries, the
// model catalogue document, and the two command inputs of the runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/traits.h"

namespace tovemar::local_ai {

// Defines the values the local AI runtime stores and exchanges, and ties each record's members to
// JSON keys. The persisted state is read by read_state_file, where a missing key falls back to
// local_ai_default_state, and written by state_file_text. A snapshot joins that state with a
// storage figure and the catalogue's entries, and local_ai_state_to_json writes all of it as one
// flat object. That function can also take the text from state_file_text and reuse its members, so
// both ways depend on the same field list and order.
enum class ModelTier { Low, Standard, High };
TOVEMAR_ENUM(ModelTier, {ModelTier::Low, "low"}, {ModelTier::Standard, "standard"}, {ModelTier::High, "high"})

enum class ProviderMode { Cloud, Local, AskEachTime };
// The texts are the JSON form of the values; renaming one also changes how records already stored
// are understood.
TOVEMAR_ENUM(ProviderMode, {ProviderMode::Cloud, "cloud"}, {ProviderMode::Local, "local"},
             {ProviderMode::AskEachTime, "ask_each_time"})

enum class RuntimeStatus {
  NotInstalled,
  // This value and the next three are the ones is_setup_in_progress accepts; a new status for a
  // running setup has to be added there as well.
  Preparing,
  ReadyForPull,
  PullingModel,
  Verifying,
  Ready,
  GenerationUnavailable,
  Failed,
  Unhealthy,
  RepairRequired,
};
TOVEMAR_ENUM(RuntimeStatus, {RuntimeStatus::NotInstalled, "not_installed"}, {RuntimeStatus::Preparing, "preparing"},
             {RuntimeStatus::ReadyForPull, "ready_for_pull"}, {RuntimeStatus::PullingModel, "pulling_model"},
             {RuntimeStatus::Verifying, "verifying"}, {RuntimeStatus::Ready, "ready"},
             {RuntimeStatus::GenerationUnavailable, "generation_unavailable"}, {RuntimeStatus::Failed, "failed"},
             {RuntimeStatus::Unhealthy, "unhealthy"}, {RuntimeStatus::RepairRequired, "repair_required"})

enum class SetupStage {
  // The stages overlap with RuntimeStatus but are a separate set: Queued, CheckingDevice and
  // Canceled exist only here, while NotInstalled, GenerationUnavailable and Unhealthy exist only
  // there. A conversion between the two therefore cannot go by position.
  Queued,
  CheckingDevice,
  Preparing,
  ReadyForPull,
  PullingModel,
  Verifying,
  Ready,
  Failed,
  Canceled,
  RepairRequired,
};
TOVEMAR_ENUM(SetupStage, {SetupStage::Queued, "queued"}, {SetupStage::CheckingDevice, "checking_device"},
             {SetupStage::Preparing, "preparing"}, {SetupStage::ReadyForPull, "ready_for_pull"},
             {SetupStage::PullingModel, "pulling_model"}, {SetupStage::Verifying, "verifying"},
             {SetupStage::Ready, "ready"}, {SetupStage::Failed, "failed"}, {SetupStage::Canceled, "canceled"},
             {SetupStage::RepairRequired, "repair_required"})

enum class RuntimeSource { Packaged, EnvOverride, SystemFallback, Unavailable };
TOVEMAR_ENUM(RuntimeSource, {RuntimeSource::Packaged, "packaged"}, {RuntimeSource::EnvOverride, "env_override"},
             {RuntimeSource::SystemFallback, "system_fallback"}, {RuntimeSource::Unavailable, "unavailable"})

enum class HealthStatus { Unknown, Healthy, Unhealthy };
TOVEMAR_ENUM(HealthStatus, {HealthStatus::Unknown, "unknown"}, {HealthStatus::Healthy, "healthy"},
             {HealthStatus::Unhealthy, "unhealthy"})

// The four statuses of a setup in progress: a record stored in one of them
// was interrupted.
bool is_setup_in_progress(RuntimeStatus status);

// Used for a fresh record and also for a stored one without "helperContractVersion", so raising it
// changes what such an older record reports.
inline constexpr std::uint32_t kHelperContractVersion = 2;
// A view of a literal, copied into a string of its own by each new record; it also stands in when
// "statusMessage" is missing from the stored text.
inline constexpr std::string_view kDefaultStatusMessage =
    "Enable Local AI to prepare the bundled runtime and pull an approved Gemma 4 model.";
inline constexpr std::string_view kDefaultRuntimeKind = "ollama_compatible";

struct LocalAiCapabilitySummary {
  // An empty figure is kept apart from a measured zero.
  std::optional<float> free_disk_gb;
  std::optional<float> total_memory_gb;
  std::vector<ModelTier> supported_tiers;
  std::optional<ModelTier> recommended_tier;
  bool can_install_any = false;
  std::vector<std::string> warnings;
  std::int64_t checked_at = 0;
  // The comparison includes checked_at, so two checks with equal findings made at different times
  // are unequal.
  friend bool operator==(const LocalAiCapabilitySummary&, const LocalAiCapabilitySummary&) = default;
};
// No field here names a fallback, unlike those of the persisted state; the default initialisers
// above serve records built in code.
TOVEMAR_RECORD(LocalAiCapabilitySummary, field("freeDiskGb", &LocalAiCapabilitySummary::free_disk_gb),
               field("totalMemoryGb", &LocalAiCapabilitySummary::total_memory_gb),
               field("supportedTiers", &LocalAiCapabilitySummary::supported_tiers),
               field("recommendedTier", &LocalAiCapabilitySummary::recommended_tier),
               field("canInstallAny", &LocalAiCapabilitySummary::can_install_any),
               field("warnings", &LocalAiCapabilitySummary::warnings),
               field("checkedAt", &LocalAiCapabilitySummary::checked_at))

struct PersistedLocalAiState {
  // These initialisers are the default record itself: local_ai_default_state changes only
  // last_updated_at. Changing one of them also changes what a stored record without that key reads
  // as.
  ProviderMode provider_mode = ProviderMode::Cloud;
  ModelTier selected_tier = ModelTier::Low;
  std::optional<ModelTier> installed_tier;
  std::optional<std::string> installed_model_version;
  RuntimeStatus runtime_status = RuntimeStatus::NotInstalled;
  SetupStage setup_stage = SetupStage::Queued;
  // Empty differs from 0 percent. The type allows values up to 255, so it does not itself hold the
  // figure to 100.
  std::optional<std::uint8_t> progress_percent;
  std::optional<std::string> status_message = std::string(kDefaultStatusMessage);
  std::optional<std::string> last_error;
  std::optional<LocalAiCapabilitySummary> capability;
  std::uint32_t helper_contract_version = kHelperContractVersion;
  // Stays 0 in a plainly constructed record; local_ai_default_state puts the current time in
  // milliseconds here.
  std::int64_t last_updated_at = 0;
  std::string runtime_kind = std::string(kDefaultRuntimeKind);
  std::optional<RuntimeSource> runtime_source;
  std::optional<std::string> runtime_version;
  std::optional<std::uint32_t> catalog_version;
  std::optional<std::string> catalog_source;
  std::optional<std::int64_t> catalog_fetched_at;
  std::optional<std::string> approved_model_id;
  std::optional<std::string> approved_upstream_tag;
  std::optional<std::string> installed_digest;
  std::optional<std::uint64_t> installed_size_bytes;
  HealthStatus health_status = HealthStatus::Unknown;
  std::optional<std::string> last_verification_result;
  std::optional<std::string> failure_reason;
  bool repair_required = false;
  // Every member counts, last_updated_at included, so records that differ only in their time are
  // unequal.
  friend bool operator==(const PersistedLocalAiState&, const PersistedLocalAiState&) = default;
};

// The default record; `lastUpdatedAt` is now.
PersistedLocalAiState local_ai_default_state();

namespace detail {
// A key missing from "state.json" takes the default record's value.
template <auto Member>
auto default_of() {
  // Builds a whole default record and returns one member by value, so the result outlives the
  // temporary. For last_updated_at this means a missing key reads as the moment of reading, not as
  // 0.
  return local_ai_default_state().*Member;
}
}  // namespace detail

// Ties the key and the fallback to the same member, so the two cannot drift apart. For example,
// ("repairRequired", repair_required) reads that key into repair_required, and when it is missing
// takes the default record's false.
#define TOVEMAR_LOCAL_AI_STATE_FIELD(key, member) \
  field(key, &PersistedLocalAiState::member).or_else(&detail::default_of<&PersistedLocalAiState::member>)
// The order here is the order of the written keys. The snapshot puts these 26 members at its top
// level and adds "storageUsageBytes" and "catalog", which makes its 28 keys; a new member must not
// reuse either of those two names. A member added to the struct but not listed here would be
// compared but not written.
TOVEMAR_RECORD(PersistedLocalAiState, TOVEMAR_LOCAL_AI_STATE_FIELD("providerMode", provider_mode),
               TOVEMAR_LOCAL_AI_STATE_FIELD("selectedTier", selected_tier),
               TOVEMAR_LOCAL_AI_STATE_FIELD("installedTier", installed_tier),
               TOVEMAR_LOCAL_AI_STATE_FIELD("installedModelVersion", installed_model_version),
               TOVEMAR_LOCAL_AI_STATE_FIELD("runtimeStatus", runtime_status),
               TOVEMAR_LOCAL_AI_STATE_FIELD("setupStage", setup_stage),
               TOVEMAR_LOCAL_AI_STATE_FIELD("progressPercent", progress_percent),
               TOVEMAR_LOCAL_AI_STATE_FIELD("statusMessage", status_message),
               TOVEMAR_LOCAL_AI_STATE_FIELD("lastError", last_error),
               TOVEMAR_LOCAL_AI_STATE_FIELD("capability", capability),
               TOVEMAR_LOCAL_AI_STATE_FIELD("helperContractVersion", helper_contract_version),
               TOVEMAR_LOCAL_AI_STATE_FIELD("lastUpdatedAt", last_updated_at),
               TOVEMAR_LOCAL_AI_STATE_FIELD("runtimeKind", runtime_kind),
               TOVEMAR_LOCAL_AI_STATE_FIELD("runtimeSource", runtime_source),
               TOVEMAR_LOCAL_AI_STATE_FIELD("runtimeVersion", runtime_version),
               TOVEMAR_LOCAL_AI_STATE_FIELD("catalogVersion", catalog_version),
               TOVEMAR_LOCAL_AI_STATE_FIELD("catalogSource", catalog_source),
               TOVEMAR_LOCAL_AI_STATE_FIELD("catalogFetchedAt", catalog_fetched_at),
               TOVEMAR_LOCAL_AI_STATE_FIELD("approvedModelId", approved_model_id),
               TOVEMAR_LOCAL_AI_STATE_FIELD("approvedUpstreamTag", approved_upstream_tag),
               TOVEMAR_LOCAL_AI_STATE_FIELD("installedDigest", installed_digest),
               TOVEMAR_LOCAL_AI_STATE_FIELD("installedSizeBytes", installed_size_bytes),
               TOVEMAR_LOCAL_AI_STATE_FIELD("healthStatus", health_status),
               TOVEMAR_LOCAL_AI_STATE_FIELD("lastVerificationResult", last_verification_result),
               TOVEMAR_LOCAL_AI_STATE_FIELD("failureReason", failure_reason),
               TOVEMAR_LOCAL_AI_STATE_FIELD("repairRequired", repair_required))
#undef TOVEMAR_LOCAL_AI_STATE_FIELD
TOVEMAR_RECORD_DECLARE(PersistedLocalAiState)

// "state.json": pretty JSON, two spaces, no final newline.
Result<std::string> state_file_text(const PersistedLocalAiState& state);
// The strict reader of "state.json" (repeated keys, trailing text, values out
// of range all fail the whole read).
Result<PersistedLocalAiState> read_state_file(std::string_view bytes);

// ---------------------------------------------------------------------------
// The model catalogue

struct LocalAiModelCatalogEntry {
  std::string model_id;
  std::string family;
  ModelTier tier = ModelTier::Low;
  std::string display_name;
  std::string upstream_tag;
  std::string runtime_kind;
  std::vector<std::string> platforms;
  std::uint64_t size_bytes = 0;
  float min_ram_gb = 0;
  float min_disk_gb = 0;
  bool deprecated = false;
  // Optional in value, yet without a fallback in the field list, unlike the two version limits
  // below.
  std::optional<std::string> fallback_model_id;
  std::vector<std::string> supported_features;
  // An entry without this key reads as false through no_flag, so the permission has to be stated
  // explicitly.
  bool allow_recommended_default = false;
  std::optional<std::string> min_app_version;
  std::optional<std::string> max_app_version;
  // The snapshot writer keeps the catalogue's JSON text per thread and writes it anew only when
  // this comparison finds a difference. It must cover every written member, or a change would go
  // out with the old text; the defaulted form includes new members by itself.
  friend bool operator==(const LocalAiModelCatalogEntry&, const LocalAiModelCatalogEntry&) = default;
};

namespace detail {
// Fallbacks are handed to or_else as function addresses, so even these constant values need a
// function each.
inline bool no_flag() { return false; }
inline std::optional<std::string> no_text() { return std::nullopt; }
}  // namespace detail

// The array form needs the first 13 values; the last three may be left off.
TOVEMAR_RECORD(LocalAiModelCatalogEntry, field("modelId", &LocalAiModelCatalogEntry::model_id),
               field("family", &LocalAiModelCatalogEntry::family), field("tier", &LocalAiModelCatalogEntry::tier),
               field("displayName", &LocalAiModelCatalogEntry::display_name),
               field("upstreamTag", &LocalAiModelCatalogEntry::upstream_tag),
               field("runtimeKind", &LocalAiModelCatalogEntry::runtime_kind),
               field("platforms", &LocalAiModelCatalogEntry::platforms),
               field("sizeBytes", &LocalAiModelCatalogEntry::size_bytes),
               field("minRamGb", &LocalAiModelCatalogEntry::min_ram_gb),
               field("minDiskGb", &LocalAiModelCatalogEntry::min_disk_gb),
               field("deprecated", &LocalAiModelCatalogEntry::deprecated),
               field("fallbackModelId", &LocalAiModelCatalogEntry::fallback_model_id),
               field("supportedFeatures", &LocalAiModelCatalogEntry::supported_features),
               field("allowRecommendedDefault", &LocalAiModelCatalogEntry::allow_recommended_default)
                   .or_else(&detail::no_flag),
               field("minAppVersion", &LocalAiModelCatalogEntry::min_app_version).or_else(&detail::no_text),
               field("maxAppVersion", &LocalAiModelCatalogEntry::max_app_version).or_else(&detail::no_text))
TOVEMAR_RECORD_DECLARE(LocalAiModelCatalogEntry)

struct LocalAiCatalogDocument {
  std::uint32_t catalog_version = 0;
  // Each entry carries a runtime kind of its own as well; nothing in these types makes the two
  // agree.
  std::string runtime_kind;
  std::vector<LocalAiModelCatalogEntry> models;
  friend bool operator==(const LocalAiCatalogDocument&, const LocalAiCatalogDocument&) = default;
};
TOVEMAR_RECORD(LocalAiCatalogDocument, field("catalogVersion", &LocalAiCatalogDocument::catalog_version),
               field("runtimeKind", &LocalAiCatalogDocument::runtime_kind),
               field("models", &LocalAiCatalogDocument::models))

// ---------------------------------------------------------------------------
// The snapshot: the record, the storage figure (always null here) and the
// catalogue's models.

struct LocalAiStateSnapshot {
  // Its members are written directly into the snapshot's object, not under a "state" key.
  PersistedLocalAiState state;
  // When empty, the key is still written with null, so the number of keys stays the same.
  std::optional<std::uint64_t> storage_usage_bytes;
  // Held by value, so a snapshot stays valid after the catalogue it was filled from changes.
  std::vector<LocalAiModelCatalogEntry> catalog;
  friend bool operator==(const LocalAiStateSnapshot&, const LocalAiStateSnapshot&) = default;
};

// Compact JSON, 28 keys in order.
Result<std::string> local_ai_state_to_json(const LocalAiStateSnapshot& snapshot);
// The same, given the snapshot's record as "state.json" text
// (`state_file_text`), whose members are taken over instead of being written
// again.
Result<std::string> local_ai_state_to_json(const LocalAiStateSnapshot& snapshot, std::string_view state_text);

struct LocalAiDiagnostics {
  // Uses the same key as the snapshot's storage figure, but in an object of its own.
  std::optional<std::uint64_t> storage_usage_bytes;
};
TOVEMAR_RECORD(LocalAiDiagnostics, field("storageUsageBytes", &LocalAiDiagnostics::storage_usage_bytes))

// ---------------------------------------------------------------------------
// Command inputs

struct LocalAiPreferencesPatch {
  // Empty is distinct from Cloud, the default of the stored record, so a patch can leave the mode
  // out without naming one.
  std::optional<ProviderMode> provider_mode;
  std::optional<ModelTier> selected_tier;
};
TOVEMAR_RECORD(LocalAiPreferencesPatch, field("providerMode", &LocalAiPreferencesPatch::provider_mode),
               field("selectedTier", &LocalAiPreferencesPatch::selected_tier))

struct LocalAiSetupStartInput {
  std::optional<ModelTier> tier;
  // Three cases can be told apart: not given, false and true.
  std::optional<bool> force_higher_tier;
};
TOVEMAR_RECORD(LocalAiSetupStartInput, field("tier", &LocalAiSetupStartInput::tier),
               field("forceHigherTier", &LocalAiSetupStartInput::force_higher_tier))

}  // namespace tovemar::local_ai

namespace tovemar::json {
// Written by hand because the state's members must lie flat beside the two extra keys, which a
// plain field list would nest. Only writing is declared, so a snapshot is output and is not read
// back through these traits.
template <>
struct JsonTraits<local_ai::LocalAiStateSnapshot> {
  static constexpr std::string_view expected() { return "struct LocalAiStateSnapshot"; }
  // local_ai_state_to_json turns to this full writer when the catalogue's text cannot be made, so
  // that the error comes from here. Its keys and their order must match those the faster way puts
  // together: the state's members, "storageUsageBytes", then "catalog".
  static void write(Writer& w, const local_ai::LocalAiStateSnapshot& v);
};
}  // namespace tovemar::json
