// Setup: the checks made while the caller waits, then the run on its own
// thread (runtime start, pull, verification, probe, ready).
#include <stdexcept>

#include "features/local_ai/runtime/runtime_state.h"
#include "platform/app.h"

namespace tovemar::local_ai {

namespace {

// Proof that this setup set `setup_running`; letting go clears it.
class SetupRunningHolder {
 public:
  explicit SetupRunningHolder(std::shared_ptr<LocalAiShared> shared) : shared_(std::move(shared)) {}
  SetupRunningHolder(SetupRunningHolder&& other) noexcept = default;
  SetupRunningHolder& operator=(SetupRunningHolder&&) = delete;
  ~SetupRunningHolder() {
    if (shared_) shared_->setup_running.store(false);
  }

 private:
  std::shared_ptr<LocalAiShared> shared_;
};

// The change a set-up ends with, letting go of `setup_running` as the record
// takes it: under the locks the change is made in and before its event goes
// out, so a command sent on reading the event finds no set-up running, and
// one started meanwhile records nothing before this change.
StateChange letting_go(StateChange change, std::shared_ptr<SetupRunningHolder>& holder) {
  return [change = std::move(change), &holder](PersistedLocalAiState& record) {
    change(record);
    holder.reset();
  };
}

struct SetupJob {
  LocalAiRuntimeState state;
  ModelTier tier;
  LocalAiLoadedCatalog catalog;
  std::optional<std::string> previous_tag;
  std::shared_ptr<SetupRunningHolder> holder;
};

using transitions::SetupReport;

void run_local_ai_setup(platform::App& app, SetupJob job) {
  const auto& state = job.state;
  const auto& authorization = *state.operation_authorization;
  // The run's own steps below end it whatever they answer: one refused as
  // stale was cancelled, and the cancel stopped the runtime and set the
  // state the user sees last. A report whose write failed stays in the
  // record in memory, and the next report writes the file. A runtime stop
  // that failed leaves the runtime to the next stop (cancel, Cloud AI,
  // removal or quit), which ends this user's strays of the runtime's folder
  // too (another running instance's runtime is left alone).
  //
  // The end stops a runtime left running while Cloud AI is selected, then
  // makes the run's last report, if any, under the same hold of the lifecycle
  // lock; the report lets go of `setup_running` (see letting_go). So the
  // runtime is where the report says, and a repair sent on its event starts.
  const auto end = [&](const StateChange& last = nullptr) {
    // The set-up has nobody to answer; a runtime this cannot stop is
    // stopped by the quit's shutdown. A report not applied belongs to an
    // operation no longer current, or meets a state file that cannot be
    // written.
    (void)with_current_local_ai_operation<void>(state, authorization, [&]() -> Status {
      bool cloud = false;
      {
        auto record = state.shared->state.lock();
        if (!record) return fail(std::string(kStateLockPoisoned));
        cloud = (*record)->provider_mode == ProviderMode::Cloud;
      }
      if (cloud) (void)stop_local_ai_runtime(state);
      if (!last) return {};
      TRY(apply_state_transition(app, state, letting_go(last, job.holder)));
      return {};
    });
    job.holder.reset();
  };
  if (!check_local_ai_operation_current(state, authorization)) return end();
  const auto* entry = approved_entry_for(job.catalog.document, job.tier);
  if (!entry) return end(transitions::selected_tier_missing());
  const auto progress = [&](SetupReport r) {
    return transitions::setup_progress(r, job.catalog, *entry, job.tier);
  };
  const auto report = [&](SetupReport r) {
    // As above: a report not applied belongs to an operation no longer
    // current, or meets a state file that cannot be written.
    (void)apply_authorized(app, state, progress(std::move(r)));
  };
  // The last report, with which the run ends.
  const auto finish = [&](SetupReport r) { end(progress(std::move(r))); };
  report({RuntimeStatus::Preparing, SetupStage::Preparing, 4, "Preparing the bundled Local AI runtime.", std::nullopt,
          false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  auto runtime = require_local_ai_operation_authorization(state);
  if (!runtime) {
    return finish({RuntimeStatus::RepairRequired, SetupStage::RepairRequired, std::nullopt,
                   "Bundled Local AI runtime is unavailable.", runtime.error(), true, RuntimeSource::Unavailable,
                   std::nullopt, std::nullopt, std::nullopt, "failed"});
  }
  // Every request below checks its own connection: our runtime may have
  // closed its listener and another program taken the port. Once the
  // version request finds that, the run ends at the pull with what was
  // found then.
  Status port_kept;
  std::string version = "unknown";
  bool refused = false;
  if (auto answered = check_local_ai_runtime_version(state, runtime->base_url, &refused)) {
    version = std::move(*answered);
  } else if (refused) {
    port_kept = fail(std::move(answered.error()));
  }
  report({RuntimeStatus::ReadyForPull, SetupStage::ReadyForPull, 10,
          "Runtime is ready. Pulling the approved Gemma 4 model.", std::nullopt, false, runtime->source, version,
          std::nullopt, std::nullopt, std::nullopt});
  if (!check_local_ai_operation_current(state, authorization)) return end();
  const auto pull = [&]() -> Status {
    TRY_VOID(port_kept);
    return local_ai_pull_model(app, state, runtime->base_url, entry->upstream_tag);
  };
  if (auto pulled = pull(); !pulled) {
    if (!check_local_ai_operation_current(state, authorization)) return end();
    // The failure reported below is the outcome either way; a runtime this
    // cannot stop is stopped by the quit's shutdown.
    (void)with_current_local_ai_operation<void>(state, authorization, [&] { return stop_local_ai_runtime(state); });
    return finish({RuntimeStatus::Failed, SetupStage::Failed, std::nullopt, "Local AI model pull failed.",
                   pulled.error(), true, runtime->source, version, std::nullopt, std::nullopt, "failed"});
  }
  report({RuntimeStatus::Verifying, SetupStage::Verifying, 94, "Verifying the Local AI runtime and installed model.",
          std::nullopt, false, runtime->source, version, std::nullopt, std::nullopt, "running"});
  auto installed = local_ai_find_installed_model(state, entry->upstream_tag);
  if (!installed) {
    return finish({RuntimeStatus::RepairRequired, SetupStage::RepairRequired, std::nullopt,
                   "Local AI downloaded a model but the runtime health check failed.", installed.error(), true,
                   runtime->source, version, std::nullopt, std::nullopt, "failed"});
  }
  if (auto probe = local_ai_generation_probe(state, installed->runtime.base_url, entry->upstream_tag); !probe) {
    return finish({RuntimeStatus::GenerationUnavailable, SetupStage::RepairRequired, std::nullopt,
                   "Local AI is installed but generation is unavailable.", probe.error(), true, runtime->source,
                   version, installed->model.digest, installed->model.size, "failed"});
  }
  const auto replaced = with_current_local_ai_operation<void>(state, authorization, [&]() -> Status {
    if (job.previous_tag && *job.previous_tag != entry->upstream_tag) {
      // The old model's removal is tidying only: the setup is ready without it.
      (void)local_ai_delete_model(state, installed->runtime.base_url, *job.previous_tag);
    }
    return {};
  });
  if (!replaced) return end();
  finish({RuntimeStatus::Ready, SetupStage::Ready, 100, "Local AI is ready on this device.", std::nullopt, false,
          runtime->source, version, installed->model.digest, installed->model.size, "verified"});
}

}  // namespace

Result<LocalAiStateSnapshot> local_ai_setup_start(platform::App& app, const LocalAiRuntimeState& state,
                                                  std::optional<LocalAiSetupStartInput> input) {
  bool expected = false;
  if (!state.shared->setup_running.compare_exchange_strong(expected, true)) {
    return fail(std::string(kSetupAlreadyRunning));
  }
  auto holder = std::make_shared<SetupRunningHolder>(state.shared);
  LocalAiRuntimeState copy = state;
  copy.operation_authorization = TRY(guard_local_ai_enabled(copy, true));
  auto catalog = TRY(fetch_signed_model_catalogue(copy, true));
  const auto summary = measure_local_ai_capability(copy, catalog.document.models);
  if (!summary.can_install_any) {
    return apply_authorized(app, copy, letting_go(transitions::setup_device_check_failed(catalog, summary), holder));
  }
  const ModelTier tier =
      input && input->tier ? *input->tier : summary.recommended_tier.value_or(ModelTier::Low);
  const bool forced = input && input->force_higher_tier.value_or(false);
  if (!forced && std::find(summary.supported_tiers.begin(), summary.supported_tiers.end(), tier) ==
                     summary.supported_tiers.end()) {
    return fail(std::string("The selected Local AI tier is above the current device recommendation."));
  }
  const auto* entry = approved_entry_for(catalog.document, tier);
  if (!entry) return fail(std::string("The selected Local AI tier is not approved in the current catalog."));
  const auto resolution = resolve_local_ai_runtime(copy);
  if (auto usable = verify_packaged_runtime_files(resolution); !usable) {
    return apply_authorized(app, copy,
                            letting_go(transitions::runtime_source_unavailable(catalog, summary, *entry, tier,
                                                                               resolution.source, usable.error()),
                                       holder));
  }
  TRY_VOID(with_current_local_ai_operation<void>(copy, *copy.operation_authorization, [&]() -> Status {
    copy.shared->cancel_requested.store(false);
    return {};
  }));
  std::optional<std::string> previous_tag;
  if (auto record = copy.shared->state.lock()) previous_tag = (*record)->approved_upstream_tag;
  auto queued = TRY(apply_authorized(app, copy, transitions::setup_queued(catalog, summary, *entry, tier)));
  SetupJob job{copy, tier, std::move(catalog), std::move(previous_tag), std::move(holder)};
  if (!app.spawn_detached([app = &app, job = std::move(job)]() mutable { run_local_ai_setup(*app, std::move(job)); })) {
    // The job (and with it the holder) is gone with the failed start.
    throw std::runtime_error("the local AI setup thread could not be started");
  }
  return queued;
}

Result<LocalAiStateSnapshot> local_ai_repair_runtime(platform::App& app, const LocalAiRuntimeState& state) {
  std::optional<ModelTier> installed;
  {
    auto record = state.shared->state.lock();
    if (!record) return fail(std::string(kStateLockPoisoned));
    installed = (*record)->installed_tier;
  }
  return local_ai_setup_start(app, state, LocalAiSetupStartInput{installed.value_or(ModelTier::Low), true});
}

}  // namespace tovemar::local_ai
