// The local AI runtime: the managed state shared by every local AI command,
// the setup thread and the shutdown; the lifecycle lock and operation
// authorizations that make a cancel final; the state transitions and their
// change event; runtime supervision, model operations, health check,
// catalogue, device check, setup, cancel, removal and shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/local_ai/runtime/records.h"
#include "platform/child_process.h"
#include "util/lock_ranks.h"
#include "util/poison.h"
#include "util/result.h"

namespace tovemar::platform {
class App;
}

namespace tovemar::net {
struct ConnectionEnds;
struct HttpRequest;
}  // namespace tovemar::net

namespace tovemar::local_ai {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Fixed texts

inline constexpr std::string_view kStateLockPoisoned = "Local AI state lock poisoned.";
inline constexpr std::string_view kLifecycleLockPoisoned = "Local AI lifecycle lock poisoned.";
inline constexpr std::string_view kCloudSelected = "Local AI is disabled while Cloud AI is selected.";
inline constexpr std::string_view kOperationCanceled = "Local AI operation canceled.";
inline constexpr std::string_view kAuthorizationMissing = "Local AI operation authorization missing.";
inline constexpr std::string_view kStateChangedEvent = "tovemar://local-ai-state-changed";
inline constexpr std::string_view kRuntimeSourceUnavailable = "settings.localAi.error.runtimeSourceUnavailable";
inline constexpr std::string_view kPortInUse = "settings.localAi.error.portInUse: Local AI port is already in use.";
inline constexpr std::string_view kRuntimeNotResponding =
    "settings.localAi.error.runtimeNotResponding: Local AI runtime is not responding.";
inline constexpr std::string_view kNotHealthyAfterLaunch = "Local AI runtime did not become healthy after launch.";
inline constexpr std::string_view kSetupAlreadyRunning =
    "Local AI setup is already running. Please wait for it to finish stopping.";

inline constexpr int kDefaultRuntimePort = 11435;
// How long the launch waits for the runtime to reach its program. After the
// launch the runtime is given 20 version requests 500 ms apart (about ten
// seconds) to answer; one that has not even started its program by then
// would not be found healthy, so the launch gives up no earlier and no later.
// A loaded machine (or a sanitizer's runtime in the forked child) can take
// seconds between fork and exec, so the limit is not shorter.
inline constexpr std::chrono::milliseconds kRuntimeStartLimit{10'000};
// The program names looked up in "local-ai-runtime", in this order.
inline constexpr std::string_view kRuntimeProgramNames[] = {"tovemar-local-ai-runtime", "ollama"};

// ---------------------------------------------------------------------------
// Values

struct LocalAiLifecycle {
  std::uint64_t operation_counter = 0;
  bool cloud_selected = true;
  // A runtime start is between its checks and storing the child it
  // launched (the lock is not held across the launch): another start in
  // that time launches nothing and waits for that one's runtime instead.
  bool runtime_launching = false;
};

struct LocalAiOperationAuthorization {
  std::uint64_t operation_number = 0;
  bool allowed_while_cloud = false;
};

// Whether nothing has superseded the operation since it was authorized.
inline bool authorization_is_current(const LocalAiLifecycle& life, const LocalAiOperationAuthorization& a) {
  return life.operation_counter == a.operation_number && (!life.cloud_selected || a.allowed_while_cloud);
}

struct LocalAiLoadedCatalog {
  LocalAiCatalogDocument document;
  std::string catalog_source;
  std::int64_t catalog_fetched_at = 0;
};

struct LocalAiRuntimeResolution {
  fs::path executable_path;
  fs::path runtime_dir;
  fs::path models_dir;
  std::string base_url;
  RuntimeSource source = RuntimeSource::Unavailable;
};

// One process as the process inspection reports it.
struct LocalAiPortOwner {
  std::uint32_t pid = 0;
  std::optional<std::string> executable_path;
  std::optional<std::string> command_line;
  std::optional<std::string> name;
};

struct LocalAiRuntimeModel {
  std::string name;
  std::optional<std::string> digest;
  std::optional<std::uint64_t> size;
};

// The runtime this application started. Its version is kept once its port
// was found held by it and it answered, so that later operations reuse the
// finding instead of asking again; a new launch starts without one.
struct LocalAiOwnRuntime {
  platform::ChildProcess process;
  std::optional<std::string> verified_version;
};

struct LocalAiInstalledModel {
  LocalAiRuntimeResolution runtime;
  std::string runtime_version;
  LocalAiRuntimeModel model;
};

// Free disk and total memory in bytes; none when not measured.
struct DeviceMeasurement {
  std::optional<std::uint64_t> free_disk_bytes;
  std::optional<std::uint64_t> total_memory_bytes;
};

// Settings and the seams tests replace: the runtime port, the catalogue
// origin and key, clocks, sleeps and the device measurement.
struct LocalAiEnvironment {
  int port = kDefaultRuntimePort;
  // "https://host"; none: downloads fail and the cache or built-in catalogue serves.
  std::optional<std::string> catalog_origin;
  std::string catalog_public_key;
  std::function<std::int64_t()> now_millis;
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<DeviceMeasurement(const fs::path&)> measure_device;

  // The settings of the build, with the TOVEMAR_LOCAL_AI_PORT,
  // TOVEMAR_LOCAL_AI_CATALOG_ORIGIN and TOVEMAR_LOCAL_AI_CATALOG_KEY
  // overrides, and the real clocks and measurement.
  static LocalAiEnvironment from_settings();
};

// The monotonic clock a state uses when no other is given: the steady clock.
std::chrono::steady_clock::time_point local_ai_steady_now();

// What every copy of the managed state shares.
struct LocalAiShared {
  explicit LocalAiShared(PersistedLocalAiState record, LocalAiEnvironment environment);

  PoisonableMutex<LocalAiLifecycle> lifecycle{lock_ranks::kLocalAiLifecycle};
  RankedMutex state_file{lock_ranks::kLocalAiStateFile};
  PoisonableMutex<PersistedLocalAiState> state;
  PoisonableMutex<std::optional<LocalAiOwnRuntime>> runtime_child{lock_ranks::kLocalAiRuntimeChild};
  std::atomic<bool> cancel_requested{false};
  // Raised once at quit and never lowered: generations in flight end at
  // once. (The cancel flag above is lowered by the next setup start, so it
  // cannot stop a generation for good.)
  std::atomic<bool> quitting{false};
  std::atomic<bool> setup_running{false};
  PoisonableMutex<std::optional<LocalAiRuntimeResolution>> runtime_resolution{lock_ranks::kLocalAiRuntimeResolution};
  PoisonableMutex<std::optional<LocalAiLoadedCatalog>> catalog_cache{lock_ranks::kLocalAiCatalog};
  const LocalAiEnvironment env;
};

// The managed state. A copy shares every lock, flag and cache; the two paths
// and the authorization are its own. The managed instance never carries an
// authorization.
class LocalAiRuntimeState {
 public:
  LocalAiRuntimeState(fs::path app_data_dir, std::optional<fs::path> resource_dir, PersistedLocalAiState record,
                      LocalAiEnvironment environment);

  fs::path app_data_dir;
  std::optional<fs::path> resource_dir;
  std::optional<LocalAiOperationAuthorization> operation_authorization;
  std::shared_ptr<LocalAiShared> shared;

  const LocalAiEnvironment& env() const { return shared->env; }
  fs::path storage_dir() const { return app_data_dir / "local-ai"; }
  std::int64_t now_millis() const;
  void sleep(std::chrono::milliseconds d) const;
};

// ---------------------------------------------------------------------------
// State record and file

// Reads "local-ai/state.json" once, marks an interrupted setup or a changed
// helper contract for repair; never fails and writes nothing.
LocalAiRuntimeState local_ai_runtime_state_load(const fs::path& app_data_dir,
                                                const std::optional<fs::path>& resource_dir,
                                                LocalAiEnvironment environment = LocalAiEnvironment::from_settings());
// The repair marking of a record read from the file.
void mark_for_repair(PersistedLocalAiState& record);
Status local_ai_state_persist(const LocalAiRuntimeState& state);
Result<LocalAiStateSnapshot> local_ai_state_get(const LocalAiRuntimeState& state);

// ---------------------------------------------------------------------------
// Lifecycle and authorization

Result<LocalAiOperationAuthorization> guard_local_ai_enabled(const LocalAiRuntimeState& state,
                                                             bool allowed_while_cloud);
Status check_local_ai_operation_current(const LocalAiRuntimeState& state,
                                        const LocalAiOperationAuthorization& authorization);
Status local_ai_authorization_missing_error(const LocalAiRuntimeState& state);

// Runs `action` under the lifecycle lock while the authorization is current.
template <class T>
Result<T> with_current_local_ai_operation(const LocalAiRuntimeState& state,
                                          const LocalAiOperationAuthorization& authorization,
                                          const std::function<Result<T>()>& action);

// ---------------------------------------------------------------------------
// Transitions

using StateChange = std::function<void(PersistedLocalAiState&)>;

// The frame: edit under the state lock, stamp, persist, snapshot, emit.
Result<LocalAiStateSnapshot> apply_state_transition(platform::App& app, const LocalAiRuntimeState& state,
                                                    const StateChange& change);
// Directly without an authorization; through the lifecycle guard with one.
Result<LocalAiStateSnapshot> apply_authorized(platform::App& app, const LocalAiRuntimeState& state,
                                              const StateChange& change);

namespace transitions {
StateChange setup_queued(const LocalAiLoadedCatalog& catalog, const LocalAiCapabilitySummary& summary,
                         const LocalAiModelCatalogEntry& entry, ModelTier tier);
StateChange setup_device_check_failed(const LocalAiLoadedCatalog& catalog, const LocalAiCapabilitySummary& summary);
StateChange runtime_source_unavailable(const LocalAiLoadedCatalog& catalog, const LocalAiCapabilitySummary& summary,
                                       const LocalAiModelCatalogEntry& entry, ModelTier tier, RuntimeSource source,
                                       const std::string& reason);
StateChange selected_tier_missing();
struct SetupReport {
  RuntimeStatus status;
  SetupStage stage;
  std::optional<std::uint8_t> progress;
  std::string message;
  std::optional<std::string> error;
  bool repair = false;
  std::optional<RuntimeSource> runtime_source;
  std::optional<std::string> runtime_version;
  std::optional<std::string> digest;
  std::optional<std::uint64_t> size;
  std::optional<std::string> verification;
};
StateChange setup_progress(const SetupReport& report, const LocalAiLoadedCatalog& catalog,
                           const LocalAiModelCatalogEntry& entry, ModelTier tier);
StateChange pull_progress(const std::string& message, std::optional<std::uint8_t> percent);
StateChange not_installed();
StateChange tier_not_approved(const LocalAiLoadedCatalog& catalog);
StateChange repair_required(const LocalAiLoadedCatalog& catalog, const std::string& error);
StateChange generation_unavailable(const LocalAiLoadedCatalog& catalog, const LocalAiModelCatalogEntry& entry,
                                   const LocalAiInstalledModel& installed, const std::string& error);
StateChange health_ready(const LocalAiLoadedCatalog& catalog, const LocalAiModelCatalogEntry& entry,
                         const LocalAiInstalledModel& installed);
StateChange setup_canceled();
StateChange provider_mode_saved(ProviderMode mode, std::optional<ModelTier> tier);
StateChange preferences_saved(std::optional<ModelTier> tier);
StateChange catalog_refreshed(const LocalAiLoadedCatalog& catalog, const LocalAiCapabilitySummary& summary);
StateChange catalog_refresh_failed(const std::string& error);
StateChange device_check(const LocalAiLoadedCatalog& catalog, const LocalAiCapabilitySummary& summary);
StateChange model_removed();
}  // namespace transitions

// ---------------------------------------------------------------------------
// Catalogue

inline constexpr std::string_view kCatalogDocumentPath = "/tovemar-local-ai-metadata/catalog-v1.json";
inline constexpr std::string_view kCatalogSignaturePath = "/tovemar-local-ai-metadata/catalog-v1.minisig";

// The built-in catalogue document.
std::string_view builtin_catalog_text();
Result<LocalAiCatalogDocument> parse_and_validate_catalog(std::string_view bytes);
Status verify_catalog_signature(std::string_view public_key, std::string_view document, std::string_view signature);
Result<LocalAiLoadedCatalog> read_cached_model_catalogue(const LocalAiRuntimeState& state);
Result<LocalAiLoadedCatalog> load_builtin_model_catalogue(const LocalAiRuntimeState& state);
Result<LocalAiLoadedCatalog> fetch_signed_model_catalogue(const LocalAiRuntimeState& state, bool fetch);
// The first entry of the tier that is not deprecated.
const LocalAiModelCatalogEntry* approved_entry_for(const LocalAiCatalogDocument& document, ModelTier tier);

// ---------------------------------------------------------------------------
// Device check

LocalAiCapabilitySummary summarize_capability(const DeviceMeasurement& measured,
                                              const std::vector<LocalAiModelCatalogEntry>& entries,
                                              std::int64_t checked_at);
LocalAiCapabilitySummary measure_local_ai_capability(const LocalAiRuntimeState& state,
                                                     const std::vector<LocalAiModelCatalogEntry>& entries);
// statvfs (all free blocks) and sysinfo (total memory).
DeviceMeasurement measure_device(const fs::path& dir);
std::uint64_t directory_size_bytes(const fs::path& path);

// ---------------------------------------------------------------------------
// Runtime processes

std::string normalize_process_path(std::string_view text);
bool process_text_contains_path(std::string_view text, const fs::path& path);
std::vector<std::string> collect_normalized_process_paths(const LocalAiPortOwner& owner);

enum class PortOwnerKind { OwnChild, LeftoverRuntime, Foreign };
PortOwnerKind decide_port_owner(const LocalAiPortOwner& owner, std::optional<std::uint32_t> own_child_pid,
                                const fs::path& executable_path);
std::vector<std::uint32_t> runtime_process_ids_under(const std::vector<LocalAiPortOwner>& processes,
                                                     const std::vector<fs::path>& folders);

// /proc readers.
Result<std::optional<LocalAiPortOwner>> inspect_local_ai_port_owner(int port);
// Who listens on the port as seen from the runtime we started: nobody, that
// runtime (the child itself or a process it started, holding every
// listening socket of the port), or anyone else. Only listeners that a
// connection to the runtime's address reaches count (127.0.0.1 or every
// address of the machine, either family); one on [::1] or another address
// of the port never receives a request of ours.
enum class PortListener { Nobody, OwnRuntime, Other };
Result<PortListener> local_ai_port_listener(int port, std::optional<std::uint32_t> own_child);

// Who holds the other end of one connection made to the runtime's port, as
// seen from the runtime we started: that runtime (the child or a process it
// started), another process, nobody (the other end is closed, gone, or
// found nowhere the kernel shows its sockets), or nobody yet (no process
// took it when the wait ended, where the listener it waits in cannot be
// named).
enum class ConnectionHolder { OwnRuntime, Other, Nobody, NotTaken };
// How long a connection no process has taken yet is waited for, where the
// listener it waits in cannot be named: until `until` (and a few seconds at
// most), or until `stop` answers true.
struct AcceptWait {
  std::chrono::steady_clock::time_point until;
  std::function<bool()> stop;
};
// Looks at the socket the kernel holds for exactly this connection and at
// our runtime's descriptors (its processes' too when the child itself does
// not hold it). A connection no process has taken yet is our runtime's when
// the listener the kernel gives such a connection is, and the connection
// still waits afterwards: it waited in that listener all along, unless our
// runtime's listener shares the port with sockets of our own user through
// SO_REUSEPORT (the kernel then shares the connections among them). A
// connection made through another user's listener is another's at once.
Result<ConnectionHolder> local_ai_connection_holder(const net::ConnectionEnds& ends, std::uint32_t own_child,
                                                    const AcceptWait& wait);
// Makes every request to the runtime check the connection that carries it:
// once connected and before anything is written, the other end must be a
// socket the runtime we started holds. Otherwise nothing is sent and the
// request fails with what the check answers: when ours had been found
// holding its port once and another process holds the connection now, ours
// is stopped (with what it started) and the answer is "Local AI runtime did
// not become healthy after launch.", as for a runtime that does not answer;
// otherwise "portInUse". A connection made while no runtime of ours is kept
// waits while one this instance started is on its way out or not kept yet.
// A connection found held by another is looked at again for half a second,
// and for as long as a runtime this instance started (not the kept one) is
// there, before it counts as another's. One gone by then fails without
// "portInUse" (the caller may try again), and is never let through. The
// answer of a refused request is the error's only
// cause (net::HttpError::refused_by_check). A connection whose other end
// is gone, or cannot be found, is never let through: it fails as one whose
// runtime went away ("the runtime that took the connection has ended"), not
// as "portInUse". `state` is kept by reference: the request is sent while
// it lives.
void send_only_to_own_runtime(const LocalAiRuntimeState& state, net::HttpRequest& request);

// Tests: called as each request to the runtime is readied to go out (by
// send_only_to_own_runtime), after everything that decided to send it and
// before its exchange, and so its time, begins: a test can change who
// listens on the port then. An empty function removes it.
void install_runtime_request_hook_for_testing(std::function<void()> hook);

// Stops the process and its descendants (ours to signal only), newest
// first; waits up to 20 looks 100 ms apart.
Status kill_process_tree(std::uint32_t pid);

LocalAiRuntimeResolution resolve_local_ai_runtime(const LocalAiRuntimeState& state);
Status verify_packaged_runtime_files(const LocalAiRuntimeResolution& resolution);
// Through the connection check above; `refused`, when given, tells whether
// the check kept the request back (the error is then the check's answer).
Result<std::string> check_local_ai_runtime_version(const LocalAiRuntimeState& state, const std::string& base_url,
                                                   bool* refused = nullptr);
// Whether our own runtime child runs, and its process id.
std::optional<std::uint32_t> owned_runtime_process_running(const LocalAiRuntimeState& state);
// Stops, with what they started, the leftover runtimes (up to 10 passes):
// the processes of this user whose program lies in the runtime's folders
// and that no other running instance of this program started; another
// instance's runtime and another user's are left alone. For the launch and
// the stop, under the lifecycle lock with no child of ours kept: a runtime
// this instance started then is one on its way out, and goes too. A folder
// that is not there is left out; without any, no process is looked at.
Status stop_packaged_runtime_processes(const LocalAiRuntimeState& state, const LocalAiRuntimeResolution& resolution);
// Starts our runtime unless it runs (or another thread is launching it).
// The checks before the launch and the keeping of the launched child run
// under the lifecycle lock, each only while the state's authorization (when
// it carries one) is current; the launch itself holds no lock. A launch that
// a cancel or quitting overtakes, or whose child does not reach its program
// within kRuntimeStartLimit, is stopped, and its child with it: "Local AI
// operation canceled." or the launch failure. A leftover runtime of ours on
// the port is stopped; any other program there, another instance's or
// another user's runtime included, is "portInUse".
Result<LocalAiRuntimeResolution> start_local_ai_runtime(const LocalAiRuntimeState& state);
Status stop_local_ai_runtime(const LocalAiRuntimeState& state);
// For the start-up: the death signal of a killed host reaches only the
// runtime it started, so the runtime's own workers run on, holding the
// model's memory. Stops what the runtime's start stops (the same
// selection), except this instance's own runtime: it may run or start
// meanwhile while local AI is in use. Nothing is looked at without a
// runtime folder. The failure is the last refused stop's.
Status stop_leftover_runtime_processes(const LocalAiRuntimeState& state);
// The start, then the wait for the runtime's first answer (20 version
// requests 500 ms apart). An operation whose start joined another's launch,
// which was overtaken and kept nothing, starts the runtime itself. A runtime
// that does not answer in time is stopped with what it started, so the next
// start launches afresh: "Local AI runtime did not become healthy after
// launch.".
Result<LocalAiRuntimeResolution> require_local_ai_operation_authorization(const LocalAiRuntimeState& state);

// ---------------------------------------------------------------------------
// Model operations and health

std::optional<LocalAiRuntimeModel> local_ai_model_list_entry_parse(const nlohmann::json& element);
Result<LocalAiInstalledModel> local_ai_find_installed_model(const LocalAiRuntimeState& state,
                                                            const std::string& model_name);
// What the pull reads of one progress line: the "error" and "status"
// members when they are strings (the status empty otherwise), "total" and
// "completed" when they are non-negative integers; each as the whole
// document holds it, so a repeated member counts with its last value.
struct PullLine {
  std::optional<std::string> error;
  std::string status;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> completed;
};
// None when the text is not exactly one JSON object (invalid JSON, or
// another kind of value), as a full parse would judge it.
std::optional<PullLine> read_pull_line(std::string_view text);
// The same into a record kept from line to line (its text keeps its room);
// false, with the record's contents unspecified, when `read_pull_line`
// gives none.
bool read_pull_line(std::string_view text, PullLine& into);
// The percentage of one pull line (none for an empty status).
std::optional<std::uint8_t> pull_line_percent(const PullLine& line);
Status local_ai_pull_model(platform::App& app, const LocalAiRuntimeState& state, const std::string& base_url,
                           const std::string& model_name);
Status local_ai_delete_model(const LocalAiRuntimeState& state, const std::string& base_url,
                             const std::string& model_name);
Result<std::string> local_ai_generation_probe(const LocalAiRuntimeState& state, const std::string& base_url,
                                              const std::string& model_name);
Result<LocalAiStateSnapshot> local_ai_health_check(platform::App& app, const LocalAiRuntimeState& state);

// "404 Not Found"; "<code> <unknown status code>" for a code without a phrase.
std::string http_status_text(int status);

// ---------------------------------------------------------------------------
// Setup, cancel, removal, shutdown and the command bodies

Result<LocalAiStateSnapshot> local_ai_setup_start(platform::App& app, const LocalAiRuntimeState& state,
                                                  std::optional<LocalAiSetupStartInput> input);
Result<LocalAiStateSnapshot> local_ai_repair_runtime(platform::App& app, const LocalAiRuntimeState& state);
Result<LocalAiStateSnapshot> cancel_local_ai_setup_locked(platform::App& app, const LocalAiRuntimeState& state);
Result<LocalAiStateSnapshot> save_local_ai_provider_mode_locked(platform::App& app, const LocalAiRuntimeState& state,
                                                                ProviderMode mode, std::optional<ModelTier> tier);
Result<LocalAiStateSnapshot> local_ai_remove_model(platform::App& app, const LocalAiRuntimeState& state);
Status shutdown_local_ai_runtime_locked(const LocalAiRuntimeState& state);
// Stops the runtime of the managed state at exit; failures are printed.
void local_ai_shutdown(platform::App& app);

Result<LocalAiStateSnapshot> local_ai_preferences_set(platform::App& app, const LocalAiRuntimeState& state,
                                                      std::optional<ProviderMode> provider_mode,
                                                      std::optional<ModelTier> selected_tier);
Result<LocalAiStateSnapshot> local_ai_refresh_catalog(platform::App& app, const LocalAiRuntimeState& state);
Result<LocalAiStateSnapshot> local_ai_detect_capability(platform::App& app, const LocalAiRuntimeState& state);
LocalAiDiagnostics local_ai_diagnostics_get(const LocalAiRuntimeState& state);

// ---------------------------------------------------------------------------

template <class T>
Result<T> with_current_local_ai_operation(const LocalAiRuntimeState& state,
                                          const LocalAiOperationAuthorization& authorization,
                                          const std::function<Result<T>()>& action) {
  auto guard = state.shared->lifecycle.lock();
  if (!guard) return fail(std::string(kLifecycleLockPoisoned));
  if (!authorization_is_current(**guard, authorization)) return fail(std::string(kOperationCanceled));
  return action();
}

}  // namespace tovemar::local_ai
