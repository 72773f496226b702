// The managed state, "state.json", the lifecycle guard and the transitions.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "features/local_ai/runtime/runtime_state.h"
#include "platform/app.h"
#include "util/files.h"
#include "util/time.h"

namespace tovemar::local_ai {

namespace {

// An unset variable and one set to empty text both answer none, so callers need no second check.
// The text is copied because the pointer getenv returns may not survive a later change to the
// environment.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

// Values are laid down in order of precedence: what the build defines first, then the environment
// variables, which overwrite it. Anything left unset keeps the struct's own default.
LocalAiEnvironment LocalAiEnvironment::from_settings() {
  LocalAiEnvironment env;
  if (const auto port = env_text("TOVEMAR_LOCAL_AI_PORT")) {
    // atoi gives 0 for text that does not start with a number, so "abc" fails the range check just
    // as "0" or "70000" does, and the default port stays; "8080" is taken.
    const int p = std::atoi(port->c_str());
    if (p > 0 && p < 65536) env.port = p;
  }
#ifdef TOVEMAR_LOCAL_AI_CATALOG_ORIGIN
  env.catalog_origin = std::string(TOVEMAR_LOCAL_AI_CATALOG_ORIGIN);
#endif
#ifdef TOVEMAR_LOCAL_AI_CATALOG_KEY
  env.catalog_public_key = std::string(TOVEMAR_LOCAL_AI_CATALOG_KEY);
#endif
  if (const auto origin = env_text("TOVEMAR_LOCAL_AI_CATALOG_ORIGIN")) env.catalog_origin = *origin;
  if (const auto key = env_text("TOVEMAR_LOCAL_AI_CATALOG_KEY")) env.catalog_public_key = *key;
  // An origin that the build defines as empty text counts as no origin at all. An empty
  // environment variable never gets this far, since env_text already answers none for it.
  if (env.catalog_origin && env.catalog_origin->empty()) env.catalog_origin.reset();
  return env;
}

std::chrono::steady_clock::time_point local_ai_steady_now() { return std::chrono::steady_clock::now(); }

LocalAiShared::LocalAiShared(PersistedLocalAiState record, LocalAiEnvironment environment)
    : state(lock_ranks::kLocalAiState, std::move(record)), env([&] {
        // Each hook the caller left empty gets its real implementation here, and one the caller
        // supplied is kept. Code that holds the shared state can therefore call the clock, the
        // sleep and the device measurement without testing them first.
        if (!environment.now_millis) environment.now_millis = [] { return time::now_millis(); };
        if (!environment.monotonic_now) environment.monotonic_now = &local_ai_steady_now;
        if (!environment.sleep) environment.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
        if (!environment.measure_device) environment.measure_device = [](const fs::path& p) { return measure_device(p); };
        return std::move(environment);
      }()) {}

// Only the two paths are held by value; the rest sits behind one shared pointer. A copy of this
// object therefore works on the same record, locks and flags, which lets a set-up carry its own
// copy with its own operation_authorization while a cancel made through another copy still reaches
// it.
LocalAiRuntimeState::LocalAiRuntimeState(fs::path app_data, std::optional<fs::path> resources,
                                         PersistedLocalAiState record, LocalAiEnvironment environment)
    : app_data_dir(std::move(app_data)),
      resource_dir(std::move(resources)),
      shared(std::make_shared<LocalAiShared>(std::move(record), std::move(environment))) {}

std::int64_t LocalAiRuntimeState::now_millis() const { return shared->env.now_millis(); }
void LocalAiRuntimeState::sleep(std::chrono::milliseconds d) const { shared->env.sleep(d); }

// ---------------------------------------------------------------------------
// Load, persist, snapshot

void mark_for_repair(PersistedLocalAiState& r) {
  // This case is tested first, so it wins when both apply: setup_progress writes installed_tier
  // from its first report on, and a set-up interrupted under an older contract is reported as a
  // contract change. Without an installed tier there is nothing built on the old contract to
  // repair, and a mismatch alone changes nothing.
  if (r.helper_contract_version != kHelperContractVersion && r.installed_tier) {
    r.runtime_status = RuntimeStatus::RepairRequired;
    r.setup_stage = SetupStage::RepairRequired;
    r.status_message = "Local AI needs repair after this app update.";
    r.failure_reason = "Local AI helper contract changed.";
    r.repair_required = true;
  } else if (is_setup_in_progress(r.runtime_status)) {
    // A set-up runs on a thread of the process, so an in-progress status read back from the file
    // belongs to a run that never made its last report. Left as it is, it would show progress that
    // nothing is making.
    r.runtime_status = RuntimeStatus::RepairRequired;
    r.setup_stage = SetupStage::RepairRequired;
    r.status_message = "Local AI setup was interrupted and needs repair.";
    r.failure_reason = "The previous Local AI setup did not finish cleanly.";
    r.repair_required = true;
  }
}

// Loading cannot fail: a file that is missing, refused or not understood leaves the default record
// in place. The repair marks are made in memory only, and they reach the file with the next
// transition or persist.
LocalAiRuntimeState local_ai_runtime_state_load(const fs::path& app_data_dir,
                                                const std::optional<fs::path>& resource_dir,
                                                LocalAiEnvironment environment) {
  PersistedLocalAiState record = local_ai_default_state();
  // Only a clock the caller supplied can be used here, because the missing hooks are filled in
  // later, when LocalAiShared is built. Without one, the default record keeps the time it came
  // with.
  if (environment.now_millis) record.last_updated_at = environment.now_millis();
  // Read as any unreadable file is when it is no regular file of ours or is
  // larger than any state the application writes: the defaults stand.
  const auto bytes = files::read_regular_file(app_data_dir / "local-ai" / "state.json", files::kOwnFileReadLimit,
                                              files::Links::Refuse);
  if (bytes && *bytes) {
    if (auto read = read_state_file(**bytes)) {
      record = std::move(*read);
      mark_for_repair(record);
    }
  }
  // Read before the record is moved into the new state on the next line. The lifecycle keeps its
  // own copy of this choice, so guard_local_ai_enabled can decide under the lifecycle lock alone.
  const bool cloud = record.provider_mode == ProviderMode::Cloud;
  LocalAiRuntimeState state(app_data_dir, resource_dir, std::move(record), std::move(environment));
  // Nobody else holds the new state yet.
  (*state.shared->lifecycle.lock())->cloud_selected = cloud;
  return state;
}

namespace {

// Writes the record's text (`state_file_text`) to "state.json"; the caller
// holds the state file's lock from the copy of the record to here.
Status write_state_file(const LocalAiRuntimeState& state, const Result<std::string>& text) {
  // The folder nearly always stands: the write is tried first, and only
  // when it fails is the folder made and the write tried again, which
  // answers exactly as making the folder first would have. The first try's
  // path is the same as `storage_dir() / "state.json"`, put together as one
  // text instead of joined twice.
  if (text) {
    std::string file = state.app_data_dir.native();
    // With "/data" the file is "/data/local-ai/state.json", and "/data/" gives the same path
    // without a doubled slash. An empty folder stays empty, which makes the path relative, as
    // joining the paths would.
    if (!file.empty() && file.back() != '/') file += '/';
    file += "local-ai/state.json";
    // The writer answers with an error code, so a false value means the file was written.
    if (!files::write_file_atomically(fs::path(std::move(file)), *text)) return {};
  }
  const fs::path dir = state.storage_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("Local AI storage create failed: " + ec.message());
  // Reported only after the folder has been made, so when both go wrong the caller hears of the
  // folder first. A text that could not be made also never touches the file already there.
  if (!text) return fail("Local AI state serialize failed: " + text.error());
  if (const auto written = files::write_file_atomically(dir / "state.json", *text)) {
    return fail("Local AI state write failed: " + written.message());
  }
  return {};
}

}  // namespace

Status local_ai_state_persist(const LocalAiRuntimeState& state) {
  // One writer at a time from the copy to the rename, so an older copy can
  // never land after a newer one.
  std::lock_guard write(state.shared->state_file);
  PersistedLocalAiState copy;
  {
    // The record's lock is held for the copy alone, so readers do not wait for the disk. Locks are
    // taken in the order state_file, then state, the same as in apply_state_transition; taking
    // them the other way round could deadlock the two.
    auto guard = state.shared->state.lock();
    if (!guard) return fail(std::string(kStateLockPoisoned));
    copy = **guard;
  }
  return write_state_file(state, state_file_text(copy));
}

Result<LocalAiStateSnapshot> local_ai_state_get(const LocalAiRuntimeState& state) {
  LocalAiStateSnapshot snapshot;
  {
    auto guard = state.shared->state.lock();
    if (!guard) return fail(std::string(kStateLockPoisoned));
    snapshot.state = **guard;
  }
  // Fetched after the record's lock is let go. A catalogue that cannot be had does not fail the
  // call: the snapshot then carries the state and no models from here.
  if (auto catalog = fetch_signed_model_catalogue(state, false)) snapshot.catalog = std::move(catalog->document.models);
  return snapshot;
}

// ---------------------------------------------------------------------------
// Lifecycle

Result<LocalAiOperationAuthorization> guard_local_ai_enabled(const LocalAiRuntimeState& state,
                                                             bool allowed_while_cloud) {
  auto guard = state.shared->lifecycle.lock();
  if (!guard) return fail(std::string(kLifecycleLockPoisoned));
  if (!allowed_while_cloud && (*guard)->cloud_selected) return fail(std::string(kCloudSelected));
  // The authorization is a copy of the counter at this moment, not a hold on anything. If it was
  // taken at 4 and a cancel raises the counter to 5, later checks refuse it. Leave to work while
  // Cloud AI is selected travels with it.
  return LocalAiOperationAuthorization{(*guard)->operation_counter, allowed_while_cloud};
}

// The lifecycle lock is released on return, so a good answer holds only for that moment. A step
// that must not overlap with a cancel has to run inside with_current_local_ai_operation instead.
Status check_local_ai_operation_current(const LocalAiRuntimeState& state,
                                        const LocalAiOperationAuthorization& authorization) {
  // The guard of with_current_local_ai_operation with nothing to run: asked
  // for every line of a pull, so without building an action to call.
  auto guard = state.shared->lifecycle.lock();
  if (!guard) return fail(std::string(kLifecycleLockPoisoned));
  if (!authorization_is_current(**guard, authorization)) return fail(std::string(kOperationCanceled));
  return {};
}

// Tells two refusals apart: a state that was never given an authorization, and one whose
// authorization has since gone stale.
Status local_ai_authorization_missing_error(const LocalAiRuntimeState& state) {
  if (!state.operation_authorization) return fail(std::string(kAuthorizationMissing));
  return check_local_ai_operation_current(state, *state.operation_authorization);
}

// ---------------------------------------------------------------------------
// Transitions

Result<LocalAiStateSnapshot> apply_state_transition(platform::App& app, const LocalAiRuntimeState& state,
                                                    const StateChange& change) {
  // The record as changed is copied once, under the state file's lock as
  // the persisting does, and serves both the file and the snapshot.
  LocalAiStateSnapshot snapshot;
  Result<std::string> text;
  {
    std::lock_guard write(state.shared->state_file);
    {
      auto guard = state.shared->state.lock();
      if (!guard) return fail(std::string(kStateLockPoisoned));
      // The change runs under both locks, and a change made by letting_go clears setup_running at
      // this point. The contract version and the time are stamped afterwards, so they also hold
      // for a change that replaces the whole record, as model_removed does.
      change(**guard);
      (*guard)->helper_contract_version = kHelperContractVersion;
      (*guard)->last_updated_at = state.now_millis();
      snapshot.state = **guard;
    }
    text = state_file_text(snapshot.state);
    // A text that could not be made fails here too, so it is certain to be present when the event
    // is built below. On failure the change stays in the record in memory, but no event goes out
    // and the caller gets the error.
    TRY_VOID(write_state_file(state, text));
  }
  // The kept catalogue's models are copied straight from the cache: the
  // rest of the loaded catalogue is not needed here.
  bool cached = false;
  if (auto slot = state.shared->catalog_cache.lock(); slot && **slot) {
    snapshot.catalog = (**slot)->document.models;
    cached = true;
  }
  if (!cached) {
    if (auto catalog = fetch_signed_model_catalogue(state, false)) snapshot.catalog = std::move(catalog->document.models);
  }
  // The event's record is the one just written: its text is reused.
  auto payload = local_ai_state_to_json(snapshot, *text);
  Status emitted = payload ? app.emit_text(std::string(kStateChangedEvent), std::move(*payload))
                           : Status(fail(payload.error()));
  // A lost event is only logged: the record is already changed and written, and the caller still
  // gets the snapshot.
  if (!emitted) {
    std::fprintf(stderr, "[tovemar] Failed to emit local AI state event: %s\n", emitted.error().c_str());
    std::fflush(stderr);
  }
  return snapshot;
}

// A state without an authorization has its change applied unconditionally, which is how the user's
// own commands get through. With one, the check and the change happen together under the lifecycle
// lock, so a late report from a cancelled set-up cannot overwrite what the cancel recorded.
Result<LocalAiStateSnapshot> apply_authorized(platform::App& app, const LocalAiRuntimeState& state,
                                              const StateChange& change) {
  if (!state.operation_authorization) return apply_state_transition(app, state, change);
  return with_current_local_ai_operation<LocalAiStateSnapshot>(
      state, *state.operation_authorization, [&] { return apply_state_transition(app, state, change); });
}

namespace transitions {

namespace {

void catalogue_stamp(PersistedLocalAiState& r, const LocalAiLoadedCatalog& c) {
  r.runtime_kind = c.document.runtime_kind;
  r.catalog_version = c.document.catalog_version;
  r.catalog_source = c.catalog_source;
  r.catalog_fetched_at = c.catalog_fetched_at;
}

void approved_model(PersistedLocalAiState& r, const LocalAiModelCatalogEntry& e) {
  r.approved_model_id = e.model_id;
  r.approved_upstream_tag = e.upstream_tag;
}

void set_errors(PersistedLocalAiState& r, std::optional<std::string> error) {
  // Copied first and moved second; the other order would fill last_error from a text already moved
  // away. Passing none clears both fields.
  r.last_error = error;
  r.failure_reason = std::move(error);
}

// Statuses that are neither ready nor a failure, such as those of a set-up under way, give
// Unknown, so setup_progress does not leave an earlier run's verdict standing.
HealthStatus derived_health(RuntimeStatus s) {
  switch (s) {
    case RuntimeStatus::Ready: return HealthStatus::Healthy;
    case RuntimeStatus::GenerationUnavailable:
    case RuntimeStatus::Failed:
    case RuntimeStatus::Unhealthy:
    case RuntimeStatus::RepairRequired: return HealthStatus::Unhealthy;
    default: return HealthStatus::Unknown;
  }
}

}  // namespace

StateChange setup_queued(const LocalAiLoadedCatalog& catalog, const LocalAiCapabilitySummary& summary,
                         const LocalAiModelCatalogEntry& entry, ModelTier tier) {
  // The capture copies the objects behind the reference parameters, so the change stays valid
  // after the caller's catalogue and entry are gone. The other transitions that take arguments
  // rely on the same thing.
  return [=](PersistedLocalAiState& r) {
    r.runtime_status = RuntimeStatus::Preparing;
    r.setup_stage = SetupStage::Queued;
    r.progress_percent = 0;
    r.status_message = "Queued Local AI setup.";
    set_errors(r, std::nullopt);
    r.repair_required = false;
    catalogue_stamp(r, catalog);
    r.capability = summary;
    r.selected_tier = tier;
    approved_model(r, entry);
    r.installed_model_version = entry.display_name;
  };
}

// local_ai_setup_start returns this as a successful snapshot whose status is Failed, not as an
// error. The fields about an installed model are left alone, since a device check says nothing
// about them.
StateChange setup_device_check_failed(const LocalAiLoadedCatalog& catalog, const LocalAiCapabilitySummary& summary) {
  return [=](PersistedLocalAiState& r) {
    r.runtime_status = RuntimeStatus::Failed;
    r.setup_stage = SetupStage::Failed;
    r.status_message = "Local AI could not start because the device check failed.";
    set_errors(r, "This device does not meet the minimum Local AI requirements.");
    r.repair_required = true;
    catalogue_stamp(r, catalog);
    r.capability = summary;
  };
}

StateChange runtime_source_unavailable(const LocalAiLoadedCatalog& catalog, const LocalAiCapabilitySummary& summary,
                                       const LocalAiModelCatalogEntry& entry, ModelTier tier, RuntimeSource source,
                                       const std::string& reason) {
  return [=](PersistedLocalAiState& r) {
    r.runtime_status = RuntimeStatus::RepairRequired;
    r.setup_stage = SetupStage::RepairRequired;
    r.progress_percent.reset();
    r.health_status = HealthStatus::Unhealthy;
    r.status_message = "Local AI runtime source is unavailable.";
    set_errors(r, reason);
    r.repair_required = true;
    catalogue_stamp(r, catalog);
    r.capability = summary;
    r.selected_tier = tier;
    r.runtime_source = source;
    r.runtime_version.reset();
    approved_model(r, entry);
    r.installed_model_version.reset();
    // With the installed tier cleared, a later local_ai_repair_runtime finds none and asks for the
    // Low tier.
    r.installed_tier.reset();
    r.installed_digest.reset();
    r.installed_size_bytes.reset();
    r.last_verification_result = "failed";
  };
}

StateChange selected_tier_missing() {
  return [](PersistedLocalAiState& r) {
    r.runtime_status = RuntimeStatus::Failed;
    r.setup_stage = SetupStage::Failed;
    r.health_status = HealthStatus::Unhealthy;
    r.status_message = "The selected Local AI tier is not available in the current catalog.";
    set_errors(r, "Selected Local AI tier missing from catalog.");
    r.repair_required = true;
  };
}

StateChange setup_progress(const SetupReport& report, const LocalAiLoadedCatalog& catalog,
                           const LocalAiModelCatalogEntry& entry, ModelTier tier) {
  // Every field here is overwritten by each report, so one that carries no digest or version
  // clears the earlier value. The first report of a run, at 4 percent, wipes the digest and size,
  // and they come back only once the model has been found.
  return [=](PersistedLocalAiState& r) {
    r.runtime_status = report.status;
    r.setup_stage = report.stage;
    r.progress_percent = report.progress;
    r.health_status = derived_health(report.status);
    r.status_message = report.message;
    set_errors(r, report.error);
    r.repair_required = report.repair;
    catalogue_stamp(r, catalog);
    r.runtime_source = report.runtime_source;
    r.runtime_version = report.runtime_version;
    r.installed_digest = report.digest;
    r.installed_size_bytes = report.size;
    r.last_verification_result = report.verification;
    approved_model(r, entry);
    r.installed_model_version = entry.display_name;
    // Set from the first report, before the model is there. A run that breaks off therefore leaves
    // its tier behind for local_ai_repair_runtime to use.
    r.installed_tier = tier;
  };
}

StateChange pull_progress(const std::string& message, std::optional<std::uint8_t> percent) {
  // Health, catalogue and runtime fields keep what the preceding set-up report wrote. A percent of
  // none clears the number and does not leave the old one standing.
  return [=](PersistedLocalAiState& r) {
    r.runtime_status = RuntimeStatus::PullingModel;
    r.setup_stage = SetupStage::PullingModel;
    r.progress_percent = percent;
    r.status_message = message;
    set_errors(r, std::nullopt);
    r.repair_required = false;
  };
}

StateChange not_installed() {
  return [](PersistedLocalAiState& r) {
    r.runtime_status = RuntimeStatus::NotInstalled;
    r.setup_stage = SetupStage::Queued;
    r.health_status = HealthStatus::Unknown;
    r.status_message = "Local AI is not installed yet on this Windows user profile.";
    set_errors(r, std::nullopt);
    r.repair_required = false;
  };
}

StateChange tier_not_approved(const LocalAiLoadedCatalog& catalog) {
  return [=](PersistedLocalAiState& r) {
    r.runtime_status = RuntimeStatus::RepairRequired;
    r.setup_stage = SetupStage::RepairRequired;
    r.health_status = HealthStatus::Unhealthy;
    r.status_message = "Local AI needs repair or tier switching.";
    set_errors(r, "The installed Local AI tier is no longer approved by the catalog.");
    r.repair_required = true;
    catalogue_stamp(r, catalog);
  };
}

StateChange repair_required(const LocalAiLoadedCatalog& catalog, const std::string& error) {
  // Unlike runtime_source_unavailable, this keeps the installed tier and model fields, so a repair
  // aims at the same tier.
  return [=](PersistedLocalAiState& r) {
    r.runtime_status = RuntimeStatus::RepairRequired;
    r.setup_stage = SetupStage::RepairRequired;
    r.health_status = HealthStatus::Unhealthy;
    r.status_message = "Local AI needs repair before it can run.";
    set_errors(r, error);
    r.repair_required = true;
    catalogue_stamp(r, catalog);
    r.last_verification_result = "failed";
  };
}

namespace {
// Shared by the two outcomes in which the model was found on disk. It leaves installed_tier alone;
// that field is written by setup_progress.
void installed_fields(PersistedLocalAiState& r, const LocalAiLoadedCatalog& catalog,
                      const LocalAiModelCatalogEntry& entry, const LocalAiInstalledModel& installed) {
  catalogue_stamp(r, catalog);
  r.runtime_version = installed.runtime_version;
  r.runtime_source = installed.runtime.source;
  approved_model(r, entry);
  r.installed_model_version = entry.display_name;
  r.installed_digest = installed.model.digest;
  r.installed_size_bytes = installed.model.size;
}
}  // namespace

StateChange generation_unavailable(const LocalAiLoadedCatalog& catalog, const LocalAiModelCatalogEntry& entry,
                                   const LocalAiInstalledModel& installed, const std::string& error) {
  return [=](PersistedLocalAiState& r) {
    r.runtime_status = RuntimeStatus::GenerationUnavailable;
    r.setup_stage = SetupStage::RepairRequired;
    r.health_status = HealthStatus::Unhealthy;
    r.status_message = "Local AI is installed but generation is unavailable.";
    set_errors(r, error);
    r.repair_required = true;
    installed_fields(r, catalog, entry, installed);
    r.last_verification_result = "failed";
  };
}

StateChange health_ready(const LocalAiLoadedCatalog& catalog, const LocalAiModelCatalogEntry& entry,
                         const LocalAiInstalledModel& installed) {
  return [=](PersistedLocalAiState& r) {
    r.runtime_status = RuntimeStatus::Ready;
    r.setup_stage = SetupStage::Ready;
    r.progress_percent = 100;
    r.health_status = HealthStatus::Healthy;
    r.status_message = "Local AI is ready on this device.";
    set_errors(r, std::nullopt);
    r.repair_required = false;
    installed_fields(r, catalog, entry, installed);
    r.last_verification_result = "verified";
  };
}

StateChange setup_canceled() {
  return [](PersistedLocalAiState& r) {
    r.runtime_status = RuntimeStatus::NotInstalled;
    r.setup_stage = SetupStage::Canceled;
    r.progress_percent.reset();
    r.health_status = HealthStatus::Unknown;
    r.status_message = "Local AI setup canceled.";
    set_errors(r, std::nullopt);
    r.repair_required = false;
  };
}

StateChange provider_mode_saved(ProviderMode mode, std::optional<ModelTier> tier) {
  return [=](PersistedLocalAiState& r) {
    r.provider_mode = mode;
    if (tier) r.selected_tier = *tier;
    r.status_message = "Local AI preferences saved.";
    // Choosing Cloud AI makes a running set-up stale, so its own reports are refused from then on.
    // The in-progress status has to be ended here, or it would stand until the next load took it
    // for an interrupted set-up.
    if (mode == ProviderMode::Cloud && is_setup_in_progress(r.runtime_status)) {
      r.runtime_status = RuntimeStatus::NotInstalled;
      r.setup_stage = SetupStage::Canceled;
      r.progress_percent.reset();
      r.health_status = HealthStatus::Unknown;
    }
  };
}

StateChange preferences_saved(std::optional<ModelTier> tier) {
  return [=](PersistedLocalAiState& r) {
    if (tier) r.selected_tier = *tier;
    r.status_message = "Local AI preferences saved.";
  };
}

StateChange catalog_refreshed(const LocalAiLoadedCatalog& catalog, const LocalAiCapabilitySummary& summary) {
  return [=](PersistedLocalAiState& r) {
    r.status_message = "Local AI catalog refreshed.";
    set_errors(r, std::nullopt);
    catalogue_stamp(r, catalog);
    r.capability = summary;
  };
}

// The catalogue fields keep describing the last catalogue that was recorded, and the runtime
// status is untouched: a failed refresh does not make an installed model unusable.
StateChange catalog_refresh_failed(const std::string& error) {
  return [=](PersistedLocalAiState& r) {
    r.status_message = "Local AI catalog refresh failed.";
    set_errors(r, error);
  };
}

StateChange device_check(const LocalAiLoadedCatalog& catalog, const LocalAiCapabilitySummary& summary) {
  return [=](PersistedLocalAiState& r) {
    catalogue_stamp(r, catalog);
    r.capability = summary;
    if (summary.recommended_tier) {
      r.status_message = "Device check complete. Local AI is ready for setup.";
      set_errors(r, std::nullopt);
      // The recommendation replaces whatever tier was selected before. When no tier is
      // recommended, the selection stays as it was.
      r.selected_tier = *summary.recommended_tier;
    } else {
      r.runtime_status = RuntimeStatus::Failed;
      r.setup_stage = SetupStage::Failed;
      r.status_message = "This device does not currently meet the minimum Local AI requirements.";
      set_errors(r, "Insufficient RAM or free disk space for approved Local AI tiers.");
    }
  };
}

StateChange model_removed() {
  return [](PersistedLocalAiState& r) {
    r = local_ai_default_state();
    r.status_message = "Local AI model removed from this Windows user profile.";
  };
}

}  // namespace transitions

// ---------------------------------------------------------------------------
// Invalidating operations

Result<LocalAiStateSnapshot> cancel_local_ai_setup_locked(platform::App& app, const LocalAiRuntimeState& state) {
  // Held to the end of the function, so a set-up can neither report nor take a guarded step
  // between the raised counter and the recorded cancel. State locks are taken inside this one.
  auto guard = state.shared->lifecycle.lock();
  if (!guard) return fail(std::string(kLifecycleLockPoisoned));
  ++(*guard)->operation_counter;
  state.shared->cancel_requested.store(true);
  // If the runtime cannot be stopped, the caller gets that error and the cancel is not recorded,
  // though the operation is already stale.
  TRY_VOID(stop_local_ai_runtime(state));
  if (auto resolution = state.shared->runtime_resolution.lock()) (*resolution)->reset();
  // The state passed in must carry no authorization from before the counter was raised, or this
  // change would itself be refused as stale.
  return apply_authorized(app, state, transitions::setup_canceled());
}

Result<LocalAiStateSnapshot> save_local_ai_provider_mode_locked(platform::App& app, const LocalAiRuntimeState& state,
                                                                ProviderMode mode, std::optional<ModelTier> tier) {
  auto guard = state.shared->lifecycle.lock();
  if (!guard) return fail(std::string(kLifecycleLockPoisoned));
  const bool cloud = mode == ProviderMode::Cloud;
  // Only a switch to Cloud AI makes running work stale; saving a local mode lets a set-up go on.
  if (cloud) ++(*guard)->operation_counter;
  (*guard)->cloud_selected = cloud;
  // The outcome is kept, not returned at once, so that the runtime is stopped even when the save
  // failed. If the stop fails as well, its error is the one answered.
  auto result = apply_authorized(app, state, transitions::provider_mode_saved(mode, tier));
  if (cloud) {
    state.shared->cancel_requested.store(true);
    TRY_VOID(stop_local_ai_runtime(state));
  }
  return result;
}

Result<LocalAiStateSnapshot> local_ai_remove_model(platform::App& app, const LocalAiRuntimeState& state) {
  auto guard = state.shared->lifecycle.lock();
  if (!guard) return fail(std::string(kLifecycleLockPoisoned));
  ++(*guard)->operation_counter;
  (*guard)->cloud_selected = true;
  state.shared->cancel_requested.store(true);
  std::optional<std::string> tag;
  // Read before the record is reset at the end. With no tag, or a record that cannot be locked,
  // the delete request is skipped and removal goes straight to the folder.
  if (auto s = state.shared->state.lock()) tag = (*s)->approved_upstream_tag;
  if (tag) {
    const auto resolution = resolve_local_ai_runtime(state);
    if (resolution.source != RuntimeSource::Unavailable) {
      // Only a runtime we started is asked to delete, each request over a
      // connection its own socket holds; whatever else took the port is
      // told nothing, not the tag.
      if (check_local_ai_runtime_version(state, resolution.base_url)) {
        // The removal goes on whatever the runtime answers: the model store is removed below.
        (void)local_ai_delete_model(state, resolution.base_url, *tag);
      }
    }
  }
  // The runtime has to be down before its folder is deleted, or it could still be using or writing
  // files there. A failed stop ends the removal with the folder intact.
  TRY_VOID(stop_local_ai_runtime(state));
  if (auto resolution = state.shared->runtime_resolution.lock()) (*resolution)->reset();
  if (auto catalog = state.shared->catalog_cache.lock()) (*catalog)->reset();
  const fs::path dir = state.storage_dir();
  // A missing folder is no error. The link is tested separately because a link whose target is
  // gone may not read as existing, yet still has to be removed.
  if (files::metadata_readable(dir) || fs::is_symlink(dir)) {
    std::error_code ec;
    // remove_all removes links themselves and never follows them out of the folder.
    fs::remove_all(dir, ec);
    if (ec) return fail("Local AI removal failed: " + ec.message());
  }
  // Recording the change writes "state.json" again. Its folder has just been deleted, so the first
  // write fails and write_state_file makes the folder anew.
  return apply_authorized(app, state, transitions::model_removed());
}

Status shutdown_local_ai_runtime_locked(const LocalAiRuntimeState& state) {
  // Set before waiting for the lifecycle lock, so it can already be seen while another operation
  // still holds that lock.
  state.shared->quitting.store(true);
  auto guard = state.shared->lifecycle.lock();
  if (!guard) return fail(std::string(kLifecycleLockPoisoned));
  ++(*guard)->operation_counter;
  state.shared->cancel_requested.store(true);
  // No transition is recorded on quitting. A set-up cut short keeps its in-progress status in the
  // file, which mark_for_repair turns into a needed repair at the next load.
  return stop_local_ai_runtime(state);
}

void local_ai_shutdown(platform::App& app) {
  const auto state = app.states().try_get<LocalAiRuntimeState>();
  if (!state) return;
  if (auto stopped = shutdown_local_ai_runtime_locked(*state); !stopped) {
    std::fprintf(stderr, "[tovemar] Local AI runtime shutdown failed: %s\n", stopped.error().c_str());
    std::fflush(stderr);
  }
  // A setup run still going has been cancelled (its pull aborts at once);
  // give it a moment to wind down so the exit does not race it.
  for (int i = 0; i < 250 && state->shared->setup_running.load(); ++i) {
    // At most 250 waits of 20 ms, so 5 seconds; after that the exit goes ahead even if the run has
    // not let go of setup_running.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---------------------------------------------------------------------------
// Command bodies of this area

Result<LocalAiStateSnapshot> local_ai_preferences_set(platform::App& app, const LocalAiRuntimeState& state,
                                                      std::optional<ProviderMode> provider_mode,
                                                      std::optional<ModelTier> selected_tier) {
  if (!provider_mode) return apply_authorized(app, state, transitions::preferences_saved(selected_tier));
  return save_local_ai_provider_mode_locked(app, state, *provider_mode, selected_tier);
}

Result<LocalAiStateSnapshot> local_ai_refresh_catalog(platform::App& app, const LocalAiRuntimeState& state) {
  // Dropped before the fetch, so a refresh that fails does not leave the old catalogue in the
  // cache.
  if (auto cache = state.shared->catalog_cache.lock()) (*cache)->reset();
  auto catalog = fetch_signed_model_catalogue(state, true);
  // The failure becomes part of the record and is answered as a snapshot.
  // local_ai_detect_capability, by contrast, passes a catalogue error to its caller and changes
  // nothing.
  if (!catalog) return apply_authorized(app, state, transitions::catalog_refresh_failed(catalog.error()));
  const auto summary = measure_local_ai_capability(state, catalog->document.models);
  return apply_authorized(app, state, transitions::catalog_refreshed(*catalog, summary));
}

Result<LocalAiStateSnapshot> local_ai_detect_capability(platform::App& app, const LocalAiRuntimeState& state) {
  const auto catalog = TRY(fetch_signed_model_catalogue(state, false));
  const auto summary = measure_local_ai_capability(state, catalog.document.models);
  return apply_authorized(app, state, transitions::device_check(catalog, summary));
}

LocalAiDiagnostics local_ai_diagnostics_get(const LocalAiRuntimeState& state) {
  return LocalAiDiagnostics{directory_size_bytes(state.storage_dir())};
}

}  // namespace tovemar::local_ai
