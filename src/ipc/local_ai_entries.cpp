// Entries of the local AI commands. Every body reads its argument, runs the
// command on the blocking pool with the managed local AI state, and answers
// with the result's JSON or the error text; a step that fails abnormally
// answers "Local AI worker failed: " and the runtime's description.
#include "ipc/entries.h"
#include "state/runtime_state.h"
#include "db/database_state.h"
#include "features/local_ai/assist/assist.h"
#include "features/local_ai/runtime/runtime_state.h"
#include "features/local_ai/assist/workspace_assist.h"
#include "platform/app.h"

namespace tovemar::ipc {

namespace {

using local_ai::LocalAiRuntimeState;
using platform::App;

// Adapts the local AI operations to the entry protocol, so that their work runs off the thread
// that binds the arguments. A call passes through three stages: the spawned task binds the
// parameters, the adapter returns a BlockingJob instead of a result, and answer_outcome hands that
// job to the blocking pool, whose completion answers the caller. The small functions below fit
// operations with other parameter lists to the shape on_blocking_pool expects. Managed states
// travel as shared pointers because the job outlives the binding step.
constexpr std::string_view kWorkerFailed = "Local AI worker failed: ";

// The blocking step of a command: `fn` with the application, the managed
// state and the command's argument, if any.
template <class Fn>
auto on_blocking_pool(Fn fn) {
  // This lambda is the operation run_entry calls. It does no work itself, it only packages fn.
  // Parameters after the state are deduced from what the binders pass, so the specs of a
  // registration must follow fn's parameter order.
  return [fn](platform::AppHandle app, std::shared_ptr<LocalAiRuntimeState> state, auto... args) {
    using R = std::invoke_result_t<Fn, App&, const LocalAiRuntimeState&, decltype(args)...>;
    // The closure owns the handle, the state pointer and its own copies of the arguments, since
    // run_entry's bound values are gone by the time the job runs. It is mutable because the
    // arguments are moved into fn, so it can run only once with its inputs intact. A job that ends
    // abnormally with the description "stopped" rejects with "Local AI worker failed: stopped". R
    // must therefore be constructible from a failed text.
    return platform::BlockingJob<R>{
        [fn, app, state, args...]() mutable { return fn(*app, *state, std::move(args)...); },
        [](const platform::JoinError& e) -> R { return fail(std::string(kWorkerFailed) + e.description); }};
  };
}

// The unnamed App parameter is there only because on_blocking_pool passes the application to each
// function it wraps.
Result<local_ai::LocalAiStateSnapshot> state_get(App&, const LocalAiRuntimeState& s) {
  return local_ai::local_ai_state_get(s);
}
Result<local_ai::LocalAiDiagnostics> diagnostics_get(App&, const LocalAiRuntimeState& s) {
  return local_ai::local_ai_diagnostics_get(s);
}
// Splits the single "patch" argument into the two values the operation takes.
Result<local_ai::LocalAiStateSnapshot> preferences_set(App& app, const LocalAiRuntimeState& s,
                                                       local_ai::LocalAiPreferencesPatch patch) {
  return local_ai::local_ai_preferences_set(app, s, patch.provider_mode, patch.selected_tier);
}

Result<local_ai::LocalAiAnswer> note_review(App&, const LocalAiRuntimeState& s, local_ai::LocalAiNoteReviewInput input) {
  return local_ai::local_ai_note_review(s, input);
}
Result<local_ai::LocalAiCommunicationsAnalysis> email_analyze(App&, const LocalAiRuntimeState& s,
                                                              local_ai::LocalAiCommunicationsEmailAnalyzeInput input) {
  return local_ai::local_ai_communications_email_analyze(s, input);
}
Result<local_ai::LocalAiCommunicationsAnalysis> calendar_analyze(
    App&, const LocalAiRuntimeState& s, local_ai::LocalAiCommunicationsCalendarAnalyzeInput input) {
  return local_ai::local_ai_communications_calendar_analyze(s, input);
}

// The extra states arrive as shared pointers, held by the job's closure, and are dereferenced only
// here on the pool. The operation takes them before the local AI state, while the wrapper passes
// that state first, hence the reordering.
Result<local_ai::LocalAiAnswer> workspace_run(App&, const LocalAiRuntimeState& s, std::shared_ptr<db::DatabaseState> db,
                                              std::shared_ptr<state::AppRuntimeState> runtime,
                                              local_ai::LocalAiWorkspaceRunInput input) {
  return local_ai::local_ai_workspace_run(*db, *runtime, s, input);
}
Result<local_ai::LocalAiQueryAnswer> workspace_query(App&, const LocalAiRuntimeState& s,
                                                     std::shared_ptr<db::DatabaseState> db,
                                                     std::shared_ptr<state::AppRuntimeState> runtime,
                                                     local_ai::LocalAiWorkspaceQueryInput input) {
  return local_ai::local_ai_workspace_query(*db, *runtime, s, input);
}
Result<local_ai::LocalAiMeetingEventsResult> meeting_events_list(App&, const LocalAiRuntimeState& s,
                                                                 std::string workspace_id) {
  return local_ai::local_ai_meeting_events_list(s, std::move(workspace_id));
}
Result<local_ai::LocalAiEmailDraftResult> draft_generate(App&, const LocalAiRuntimeState& s,
                                                         local_ai::LocalAiEmailDraftGenerateInput input) {
  return local_ai::local_ai_email_draft_generate(s, input);
}
Result<local_ai::LocalAiEmailRewriteResult> draft_rewrite(App&, const LocalAiRuntimeState& s,
                                                          local_ai::LocalAiEmailDraftRewriteInput input) {
  return local_ai::local_ai_email_draft_rewrite(s, std::move(input));
}

// The meeting analysis fetches the local AI state itself, inside its step.
auto meeting_analyze_job(platform::AppHandle app, local_ai::LocalAiMeetingAnalyzeInput input) {
  using R = Result<local_ai::LocalAiMeetingAnalysis>;
  // Built by hand because this operation takes no state parameter, which the common wrapper would
  // pass. Abnormal failures still get the same text as in the other commands.
  return platform::BlockingJob<R>{
      [app, input = std::move(input)]() mutable { return local_ai::local_ai_meeting_analyze(*app, std::move(input)); },
      [](const platform::JoinError& e) -> R { return fail(std::string(kWorkerFailed) + e.description); }};
}

}  // namespace

void register_local_ai_entries(Dispatcher& d) {
  // The state is looked up by its type; the key "localAiState" serves only to name the field in
  // the rejection when that state is not managed.
  const auto state = SharedState<LocalAiRuntimeState>("localAiState");
  using local_ai::LocalAiPreferencesPatch;
  using local_ai::LocalAiSetupStartInput;
  d.async("local_ai_state_get", on_blocking_pool(state_get), AppArg(), state);
  d.async("local_ai_diagnostics_get", on_blocking_pool(diagnostics_get), AppArg(), state);
  // Needs no adapter, as the operation can be called directly with the application and the state.
  d.async("local_ai_refresh_catalog", on_blocking_pool(local_ai::local_ai_refresh_catalog), AppArg(), state);
  d.async("local_ai_detect_capability", on_blocking_pool(local_ai::local_ai_detect_capability), AppArg(), state);
  d.async("local_ai_preferences_set", on_blocking_pool(preferences_set), AppArg(), state,
          Arg<LocalAiPreferencesPatch>("patch"));
  // The optional type lets "input" be absent or null, and the operation then receives an empty
  // optional. The "patch" argument above is required, and leaving it out rejects before any job is
  // started.
  d.async("local_ai_setup_start", on_blocking_pool(local_ai::local_ai_setup_start), AppArg(), state,
          Arg<std::optional<LocalAiSetupStartInput>>("input"));
  d.async("local_ai_setup_cancel", on_blocking_pool(local_ai::cancel_local_ai_setup_locked), AppArg(), state);
  d.async("local_ai_remove_model", on_blocking_pool(local_ai::local_ai_remove_model), AppArg(), state);
  d.async("local_ai_repair_runtime", on_blocking_pool(local_ai::local_ai_repair_runtime), AppArg(), state);
  d.async("local_ai_health_check", on_blocking_pool(local_ai::local_ai_health_check), AppArg(), state);
  const auto db_state = SharedState<db::DatabaseState>("dbState");
  const auto app_runtime = SharedState<state::AppRuntimeState>("runtime");
  // The order of the specs matters twice: it must match workspace_run's parameters after the
  // application, and it decides which error is reported. With both "dbState" and "input"
  // unavailable, the caller hears only about "dbState", since binding stops at the first failure.
  d.async("local_ai_workspace_run", on_blocking_pool(workspace_run), AppArg(), state, db_state, app_runtime,
          Arg<local_ai::LocalAiWorkspaceRunInput>("input"));
  d.async("local_ai_workspace_query", on_blocking_pool(workspace_query), AppArg(), state, db_state, app_runtime,
          Arg<local_ai::LocalAiWorkspaceQueryInput>("input"));
  d.async("local_ai_note_review", on_blocking_pool(note_review), AppArg(), state,
          Arg<local_ai::LocalAiNoteReviewInput>("input"));
  d.async("local_ai_communications_email_analyze", on_blocking_pool(email_analyze), AppArg(), state,
          Arg<local_ai::LocalAiCommunicationsEmailAnalyzeInput>("input"));
  d.async("local_ai_communications_calendar_analyze", on_blocking_pool(calendar_analyze), AppArg(), state,
          Arg<local_ai::LocalAiCommunicationsCalendarAnalyzeInput>("input"));
  // A payload without this key rejects with "invalid args `workspaceId` for command
  // `local_ai_meeting_events_list`: command local_ai_meeting_events_list missing required key
  // workspaceId".
  d.async("local_ai_meeting_events_list", on_blocking_pool(meeting_events_list), AppArg(), state,
          Arg<std::string>("workspaceId"));
  // No state is bound here, so a missing local AI state cannot reject this command during binding,
  // as it does for the others.
  d.async("local_ai_meeting_analyze", meeting_analyze_job, AppArg(), Arg<local_ai::LocalAiMeetingAnalyzeInput>("input"));
  d.async("local_ai_email_draft_generate", on_blocking_pool(draft_generate), AppArg(), state,
          Arg<local_ai::LocalAiEmailDraftGenerateInput>("input"));
  d.async("local_ai_email_draft_rewrite", on_blocking_pool(draft_rewrite), AppArg(), state,
          Arg<local_ai::LocalAiEmailDraftRewriteInput>("input"));
}

}  // namespace tovemar::ipc
