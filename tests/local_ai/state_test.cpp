// Transitions and their event, the lifecycle guard, the device check, the
// folder size and the signed catalogue's download, cache and fallbacks.
#include <sys/stat.h>

#include <httplib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "features/local_ai/runtime/runtime_state.h"
#include "local_ai_fixture.h"
#include "support/loopback_server.h"

namespace tovemar::local_ai {
namespace {

using namespace testing::local_ai_support;
namespace fs = std::filesystem;

// The throw unwinds the stack while the guard is still held, and that marks the mutex as poisoned.
// The exception is caught here, so the calling test goes on and sees only the poisoned lock.
void poison(PoisonableMutex<PersistedLocalAiState>& m) {
  try {
    auto guard = m.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(LocalAiState, EachTransitionPersistsEmitsOnceAndAnswersTheSameSnapshot) {
  Fixture f;
  const auto state = f.load();
  // Loading alone writes nothing; the file first appears with the transition below.
  EXPECT_FALSE(fs::exists(f.data() / "local-ai" / "state.json"));
  const auto snap = local_ai_preferences_set(*f.app, state, std::nullopt, ModelTier::High);
  ASSERT_TRUE(snap.has_value()) << snap.error();
  EXPECT_EQ(snap->state.selected_tier, ModelTier::High);
  EXPECT_EQ(snap->state.status_message, "Local AI preferences saved.");
  // The time comes from the fixture's own clock, so it can be compared exactly.
  EXPECT_EQ(snap->state.last_updated_at, f.clock_ms.load());
  const auto events = f.state_events();
  ASSERT_EQ(events.size(), 1u);
  // Both sides are compared as parsed JSON, so key order and spacing in the event do not matter.
  EXPECT_EQ(events[0], nlohmann::json::parse(*local_ai_state_to_json(*snap)));
  EXPECT_EQ(f.sink->events()[0].target, std::nullopt);
  // The file is read back through the program's own reader, which makes this a round trip: what
  // was stored must equal the snapshot that was returned.
  const auto stored = read_state_file(testing::read_file(f.data() / "local-ai" / "state.json"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, snap->state);
  // No temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(f.data() / "local-ai")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});

  // A failing emitter: the snapshot still comes back, nothing more is sent.
  f.sink->fail_next("window gone");
  EXPECT_TRUE(local_ai_preferences_set(*f.app, state, std::nullopt, std::nullopt));
  // The count stays at 1 from the first save: the failed emit is neither reported as an error of
  // the call nor tried again.
  EXPECT_EQ(f.state_events().size(), 1u);
}

TEST(LocalAiState, AFailedWriteReturnsItsErrorEmitsNothingAndKeepsTheChange) {
  Fixture f;
  const auto state = f.load();
  // A folder that is not empty where the file must go: the write fails, even
  // for the superuser.
  fs::create_directories(f.data() / "local-ai" / "state.json" / "in-the-way");
  // This pins the order inside a transition: memory changes first, then the file is written, and
  // the event goes out only after a successful write. A failure in the middle therefore leaves
  // memory ahead of the disk, with no event.
  const auto result = apply_authorized(*f.app, state, transitions::setup_canceled());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Local AI state write failed: ")) << result.error();
  EXPECT_TRUE(f.state_events().empty());
  // The change is not rolled back, so readers in this process see Canceled although the file was
  // never written.
  EXPECT_EQ(local_ai_state_get(state)->state.setup_stage, SetupStage::Canceled);
}

TEST(LocalAiState, PoisonedLocksAreReportedWithTheirOwnSentences) {
  Fixture f;
  const auto state = f.load();
  poison(state.shared->state);
  EXPECT_EQ(local_ai_state_get(state).error(), "Local AI state lock poisoned.");
  EXPECT_EQ(apply_authorized(*f.app, state, transitions::setup_canceled()).error(), "Local AI state lock poisoned.");
  EXPECT_EQ(local_ai_repair_runtime(*f.app, state).error(), "Local AI state lock poisoned.");
  // Neither of the refused operations got as far as writing the state file.
  EXPECT_FALSE(fs::exists(f.data() / "local-ai" / "state.json"));

  // A second fixture keeps the two locks apart: with the state lock poisoned as well, its sentence
  // could hide the lifecycle one.
  Fixture g;
  const auto other = g.load();
  try {
    // This does the same as poison(), written out because that helper takes only the mutex around
    // the persisted state.
    auto guard = other.shared->lifecycle.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(cancel_local_ai_setup_locked(*g.app, other).error(), "Local AI lifecycle lock poisoned.");
  EXPECT_EQ(guard_local_ai_enabled(other, true).error(), "Local AI lifecycle lock poisoned.");
  EXPECT_EQ(shutdown_local_ai_runtime_locked(other).error(), "Local AI lifecycle lock poisoned.");
}

TEST(LocalAiState, AuthorizationsGoStaleOnEveryInvalidatingOperation) {
  Fixture f;
  const auto state = f.load();
  // Cloud is selected at first: only operations allowed under it are granted.
  EXPECT_EQ(guard_local_ai_enabled(state, false).error(), "Local AI is disabled while Cloud AI is selected.");
  const auto setup = *guard_local_ai_enabled(state, true);
  ASSERT_TRUE(save_local_ai_provider_mode_locked(*f.app, state, ProviderMode::Local, std::nullopt));
  EXPECT_TRUE(check_local_ai_operation_current(state, setup));  // local leaves the counter alone
  // The same call that was refused above is granted now that Local is selected. The test then
  // holds two authorizations from the same counter value, one of each kind.
  const auto health = *guard_local_ai_enabled(state, false);
  ASSERT_TRUE(cancel_local_ai_setup_locked(*f.app, state));
  ASSERT_TRUE(cancel_local_ai_setup_locked(*f.app, state));
  // Cancelling does not look at how an authorization was obtained; both kinds fail once the
  // counter has moved.
  for (const auto& a : {setup, health}) {
    EXPECT_EQ(check_local_ai_operation_current(state, a).error(), "Local AI operation canceled.");
  }
  // The copy stands for an operation that began before the cancel and still carries its old
  // authorization.
  LocalAiRuntimeState stale = state;
  stale.operation_authorization = setup;
  // The earlier save and cancels may have sent events of their own, so the check is that the count
  // does not change, not that it is zero.
  const auto before = f.state_events().size();
  EXPECT_EQ(apply_authorized(*f.app, stale, transitions::selected_tier_missing()).error(),
            "Local AI operation canceled.");
  EXPECT_EQ(f.state_events().size(), before);
  // This handle was never given an authorization, which has its own sentence, distinct from a
  // stale one.
  EXPECT_EQ(local_ai_authorization_missing_error(state).error(), "Local AI operation authorization missing.");
  // The two cancels count one each and the switch to Local counts nothing, which gives 2.
  EXPECT_EQ((*state.shared->lifecycle.lock())->operation_counter, 2u);
}

TEST(LocalAiState, ProviderModeSaveCancelsOnlyASetupInProgressWhenCloud) {
  struct Case {
    RuntimeStatus before;
    ProviderMode mode;
    RuntimeStatus after;
    SetupStage stage;
  };
  // Only the first row cancels: it needs both a pull in progress and a switch to Cloud. The second
  // row has Cloud without a pull, the third a pull without Cloud, and each keeps its status and
  // stage.
  const Case cases[] = {
      {RuntimeStatus::PullingModel, ProviderMode::Cloud, RuntimeStatus::NotInstalled, SetupStage::Canceled},
      {RuntimeStatus::Ready, ProviderMode::Cloud, RuntimeStatus::Ready, SetupStage::PullingModel},
      {RuntimeStatus::PullingModel, ProviderMode::Local, RuntimeStatus::PullingModel, SetupStage::PullingModel},
  };
  for (const auto& c : cases) {
    PersistedLocalAiState r;
    r.runtime_status = c.before;
    // Every row starts from this stage, so a Canceled stage afterwards can only come from the
    // transition.
    r.setup_stage = SetupStage::PullingModel;
    r.progress_percent = 40;
    r.last_error = "kept";
    // A transition is a function built from its arguments and applied to a bare record, so it can
    // be tested without an app, a lock or a file.
    transitions::provider_mode_saved(c.mode, std::nullopt)(r);
    EXPECT_EQ(r.runtime_status, c.after);
    EXPECT_EQ(r.setup_stage, c.stage);
    // Cancelling a setup this way is not a failure and leaves the earlier error text in place.
    EXPECT_EQ(r.last_error, "kept");
    // NotInstalled appears only in the row that cancels, so this expects the 40 percent to be
    // cleared there and kept in the other two.
    EXPECT_EQ(r.progress_percent.has_value(), c.after != RuntimeStatus::NotInstalled);
    EXPECT_EQ(r.provider_mode, c.mode);
  }
  PersistedLocalAiState removed;
  removed.provider_mode = ProviderMode::Local;
  removed.installed_tier = ModelTier::High;
  transitions::model_removed()(removed);
  // Removing the model also moves the provider from Local back to Cloud, so the record does not
  // point at a model that is gone.
  EXPECT_EQ(removed.provider_mode, ProviderMode::Cloud);
  EXPECT_EQ(removed.installed_tier, std::nullopt);
  EXPECT_EQ(removed.status_message, "Local AI model removed from this Windows user profile.");
}

TEST(LocalAiState, DeviceSummaryTable) {
  const auto entries = parse_and_validate_catalog(builtin_catalog_text())->models;
  constexpr std::uint64_t gib = 1024ull * 1024 * 1024;
  // Fractions of a GiB allow values just under a limit, such as 9.99 or 7.8; the cast drops the
  // remainder of a byte.
  const auto bytes = [](double g) { return static_cast<std::uint64_t>(g * gib); };
  struct Case {
    DeviceMeasurement m;
    std::vector<ModelTier> supported;
    std::optional<ModelTier> recommended;
    std::size_t warnings;
  };
  // The limits are inclusive: exactly 10 and 8 GiB still allow Low, while 9.99 in the first place
  // or 7.8 in the second allows nothing and gives one warning. An unknown value counts as not
  // enough, so two unknowns give two warnings. With 40 and 40 all three tiers fit, yet Standard is
  // recommended, not the largest.
  const Case cases[] = {
      {{bytes(20), bytes(15.9)}, {ModelTier::Low}, ModelTier::Low, 0},
      {{bytes(20), bytes(7.8)}, {}, std::nullopt, 1},
      {{std::nullopt, bytes(32)}, {}, std::nullopt, 1},
      {{bytes(9.99), bytes(32)}, {}, std::nullopt, 1},
      {{10 * gib, 8 * gib}, {ModelTier::Low}, ModelTier::Low, 0},
      {{bytes(40), bytes(40)}, {ModelTier::Low, ModelTier::Standard, ModelTier::High}, ModelTier::Standard, 0},
      {{}, {}, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    const auto s = summarize_capability(c.m, entries, 9);
    EXPECT_EQ(s.supported_tiers, c.supported);
    EXPECT_EQ(s.recommended_tier, c.recommended);
    EXPECT_EQ(s.can_install_any, c.recommended.has_value());
    EXPECT_EQ(s.warnings.size(), c.warnings);
  }
  // "high" alone is recommended only when its entry allows it.
  auto high_only = entries;
  // Erasing two of the three entries leaves the high one at index 0. The first entry is then put
  // back as deprecated: it would fit this device, so its absence from the supported tiers shows
  // that deprecated entries are skipped.
  high_only.erase(high_only.begin(), high_only.begin() + 2);
  high_only.push_back(entries[0]);
  high_only.back().deprecated = true;
  const DeviceMeasurement big{bytes(100), bytes(64)};
  // Supported and recommended are separate answers: the high tier fits here but is not offered as
  // the default until its entry allows it.
  EXPECT_EQ(summarize_capability(big, high_only, 0).recommended_tier, std::nullopt);
  high_only[0].allow_recommended_default = true;
  EXPECT_EQ(summarize_capability(big, high_only, 0).recommended_tier, ModelTier::High);
  EXPECT_EQ(summarize_capability(big, high_only, 0).supported_tiers, std::vector<ModelTier>{ModelTier::High});
  // The real measurement reads something.
  const auto real = measure_device("/");
  EXPECT_TRUE(real.free_disk_bytes && real.total_memory_bytes);
}

TEST(LocalAiState, DirectorySizeFollowsLinksButEndsOnCycles) {
  testing::TempDir dir;
  // A missing folder counts as empty and is not an error.
  EXPECT_EQ(directory_size_bytes(dir.path() / "missing"), 0u);
  fs::create_directories(dir.path() / "a" / "b");
  testing::write_file(dir.path() / "a" / "one", "12345");
  testing::write_file(dir.path() / "a" / "b" / "two", "123");
  // This link leads back to the folder that contains it, so a walk that followed it blindly would
  // never end.
  fs::create_directory_symlink(dir.path() / "a", dir.path() / "a" / "b" / "back");
  fs::create_symlink(dir.path() / "a" / "one", dir.path() / "a" / "link");
  // The sum is 5 for "one", 3 for "two" and 5 again for "link", which is followed to its target.
  // "back" adds nothing, because its target is already being walked.
  EXPECT_EQ(directory_size_bytes(dir.path() / "a"), 13u);
}

TEST(LocalAiState, DetectCapabilityAndDiagnostics) {
  Fixture f;
  const auto state = f.load();
  EXPECT_EQ(local_ai_diagnostics_get(state).storage_usage_bytes, 0u);
  // This is 1 TiB of disk and 20 GiB of memory: enough for Standard, whereas 15.9 GiB in the table
  // above gave only Low.
  f.device = DeviceMeasurement{1ull << 40, 20ull << 30};
  const auto snap = local_ai_detect_capability(*f.app, state);
  ASSERT_TRUE(snap.has_value()) << snap.error();
  EXPECT_EQ(snap->state.selected_tier, ModelTier::Standard);
  EXPECT_EQ(snap->state.catalog_source, "bundled");
  EXPECT_EQ(snap->state.status_message, "Device check complete. Local AI is ready for setup.");
  f.device = DeviceMeasurement{};
  const auto failed = local_ai_detect_capability(*f.app, state);
  // A device that fits no tier is a recorded outcome: the call still returns a snapshot, and the
  // failure is in its status and last error.
  EXPECT_EQ(failed->state.runtime_status, RuntimeStatus::Failed);
  EXPECT_EQ(failed->state.last_error, "Insufficient RAM or free disk space for approved Local AI tiers.");
  EXPECT_GT(*local_ai_diagnostics_get(state).storage_usage_bytes, 0u);
}

// A catalogue origin on loopback serving a signed document.
struct CatalogueServer {
  testing::LoopbackServer server;
  std::string document;
  std::string signature;
  // This applies to the document only; the signature's handler does not use it.
  int document_status = 200;
  explicit CatalogueServer() {
    server.server().Get("/tovemar-local-ai-metadata/catalog-v1.json", [this](const httplib::Request&, httplib::Response& r) {
      r.status = document_status;
      r.set_content(document, "application/json");
    });
    server.server().Get("/tovemar-local-ai-metadata/catalog-v1.minisig", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content(signature, "text/plain");
    });
    // Both routes are registered before the server starts, so no request can arrive too early.
    server.start();
  }
};

// Dropping one of the three built-in models makes this catalogue easy to tell from the bundled
// one, by two models instead of three, and the version makes each variant's bytes differ. The
// exact text returned is what gets signed.
std::string small_catalog(int version) {
  nlohmann::json doc = nlohmann::json::parse(std::string(builtin_catalog_text()));
  doc["catalogVersion"] = version;
  doc["models"].erase(1);
  return doc.dump();
}

TEST(LocalAiState, SignedCatalogueDownloadCacheAndFallbacks) {
  Fixture f;
  CatalogueServer origin;
  const MinisignKey key(f.dir.path() / "key");
  const MinisignKey other(f.dir.path() / "other");
  // The origin and the key have to be in the environment before load() receives it. The second key
  // is never configured, so its signatures are foreign.
  auto env = f.environment();
  env.catalog_origin = origin.server.origin();
  env.catalog_public_key = key.public_key;
  const auto state = f.load(env);

  origin.document = small_catalog(7);
  origin.signature = key.sign(origin.document);
  auto fetched = fetch_signed_model_catalogue(state, true);
  ASSERT_TRUE(fetched.has_value()) << fetched.error();
  EXPECT_EQ(fetched->catalog_source, origin.server.origin() + "/tovemar-local-ai-metadata/catalog-v1.json");
  EXPECT_EQ(fetched->document.models.size(), 2u);
  // The cache keeps the downloaded bytes exactly; writing the JSON out again could change them and
  // break the signature.
  EXPECT_EQ(testing::read_file(f.data() / "local-ai" / "catalog-cache.json"), origin.document);
  EXPECT_EQ(fetch_signed_model_catalogue(state, false)->catalog_source, fetched->catalog_source);

  // A foreign signature or an altered byte fails, and the cache stays.
  const std::string cached = origin.document;
  origin.document = small_catalog(8);
  origin.signature = other.sign(origin.document);
  EXPECT_TRUE(fetch_signed_model_catalogue(state, true).error().starts_with(
      "Local AI catalog signature verification failed: "));
  EXPECT_EQ(testing::read_file(f.data() / "local-ai" / "catalog-cache.json"), cached);
  // A refresh that fails is recorded; the next snapshot lists models again.
  const auto refreshed = local_ai_refresh_catalog(*f.app, state);
  // A failed refresh is still a successful call: the failure shows only in the status message.
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_EQ(refreshed->state.status_message, "Local AI catalog refresh failed.");
  // Two models, not three: the list comes from the verified version 7, not from the built-in
  // catalogue.
  EXPECT_EQ(local_ai_state_get(state)->catalog.size(), 2u);

  // 404: the verified cache serves.
  origin.document_status = 404;
  // Unlike a bad signature, a missing document counts as a successful refresh as long as the cache
  // verifies.
  const auto cached_load = local_ai_refresh_catalog(*f.app, state);
  ASSERT_TRUE(cached_load.has_value());
  EXPECT_EQ(cached_load->state.status_message, "Local AI catalog refreshed.");
  EXPECT_EQ(cached_load->state.catalog_source, "cached: " + origin.server.origin() + "/tovemar-local-ai-metadata/catalog-v1.json");
  // Version 7 is the last one that verified; version 8, with the foreign signature, left no trace.
  EXPECT_EQ(cached_load->state.catalog_version, 7u);

  // An edited cache fails its signature: the built-in catalogue serves.
  testing::write_file(f.data() / "local-ai" / "catalog-cache.json", cached + " ");
  (*state.shared->catalog_cache.lock())->reset();
  EXPECT_EQ(fetch_signed_model_catalogue(state, true)->catalog_source, "bundled");
  // A document that verifies but has no models is refused and not cached.
  origin.document_status = 200;
  origin.document = R"({"catalogVersion":3,"runtimeKind":"k","models":[]})";
  origin.signature = key.sign(origin.document);
  // The signature is good here, so the refusal comes from the content check. It is returned as an
  // error and does not fall back to the built-in catalogue.
  EXPECT_EQ(fetch_signed_model_catalogue(state, true).error(), "Local AI catalog does not contain any models.");
}

// A link planted at a cache file's name, pointing at a file of the user's:
// the download replaces the link with a regular file of its own and the
// user's file keeps its bytes.
TEST(LocalAiState, TheCatalogueCacheReplacesALinkAtItsNameAndLeavesItsTargetAlone) {
  // Each name gets its own fixture, so only one of the two cache files is a link in each round.
  for (const char* name : {"catalog-cache.json", "catalog-cache.minisig"}) {
    SCOPED_TRACE(name);
    Fixture f;
    CatalogueServer origin;
    const MinisignKey key(f.dir.path() / "key");
    auto env = f.environment();
    env.catalog_origin = origin.server.origin();
    env.catalog_public_key = key.public_key;
    const auto state = f.load(env);
    origin.document = small_catalog(7);
    origin.signature = key.sign(origin.document);

    const fs::path users_file = f.dir.path() / "letter.txt";
    testing::write_file(users_file, "the user's own words");
    const fs::path cache = f.data() / "local-ai" / name;
    // Nothing has been saved yet, so the folder must be made before a link can be placed in it.
    fs::create_directories(cache.parent_path());
    fs::create_symlink(users_file, cache);

    const auto fetched = fetch_signed_model_catalogue(state, true);
    ASSERT_TRUE(fetched.has_value()) << fetched.error();
    EXPECT_EQ(testing::read_file(users_file), "the user's own words");
    // Both checks are needed: is_regular_file follows links and would also accept the planted
    // link, while is_symlink looks at the name itself.
    EXPECT_FALSE(fs::is_symlink(cache));
    EXPECT_TRUE(fs::is_regular_file(cache));
    EXPECT_EQ(testing::read_file(f.data() / "local-ai" / "catalog-cache.json"), origin.document);
    EXPECT_EQ(testing::read_file(f.data() / "local-ai" / "catalog-cache.minisig"), origin.signature);
  }
}

// The resident memory of this process, in bytes.
std::uint64_t resident_bytes() {
  const std::string status = testing::read_file("/proc/self/status");
  const auto at = status.find("VmRSS:");
  // The figure follows the six characters of "VmRSS:" and is in kB: stoull skips the blanks and
  // stops at the unit, so 5120 becomes 5,242,880 bytes. Without the entry the answer is 0.
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

TEST(LocalAiState, AnEndlessCatalogueBodyIsRefusedWithMemoryFlat) {
  struct Case {
    const char* endless;  // which of the two files never ends
  };
  for (const Case c : {Case{"catalog-v1.json"}, Case{"catalog-v1.minisig"}}) {
    SCOPED_TRACE(c.endless);
    Fixture f;
    const MinisignKey key(f.dir.path() / "key");
    const std::string document = small_catalog(7);
    const std::string signature = key.sign(document);
    // The server's threads add to this while the test reads it, so it is atomic. It is declared
    // before the server so that it outlives the handlers that refer to it.
    std::atomic<std::uint64_t> sent{0};
    testing::LoopbackServer origin;
    // The document and signature are a genuine pair, so in each round the endless file is the only
    // thing wrong.
    for (const auto& [name, body] : {std::pair{"catalog-v1.json", document}, std::pair{"catalog-v1.minisig", signature}}) {
      const bool endless = std::string_view(name) == c.endless;
      origin.server().Get(std::string("/tovemar-local-ai-metadata/") + name,
                          [&sent, endless, body](const httplib::Request&, httplib::Response& r) {
                            if (!endless) return r.set_content(body, "text/plain");
                            // 64 KiB pieces while the reader reads, 256 MiB at most.
                            r.set_chunked_content_provider("text/plain", [&sent](std::size_t, httplib::DataSink& sink) {
                              const std::string piece(64 * 1024, ' ');
                              for (int i = 0; i < 4096; ++i) {
                                // A write fails once the reader has closed the connection;
                                // returning false then ends the response early.
                                if (!sink.write(piece.data(), piece.size())) return false;
                                sent += piece.size();
                              }
                              // The body does end at last, so a reader without a limit fails the
                              // bounds below instead of hanging the test.
                              sink.done();
                              return true;
                            });
                          });
    }
    origin.start();
    auto env = f.environment();
    env.catalog_origin = origin.origin();
    env.catalog_public_key = key.public_key;
    const auto state = f.load(env);

    const auto before = resident_bytes();
    const auto loaded = fetch_signed_model_catalogue(state, true);
    // Read once: the resident size may shrink between two reads.
    const auto after = resident_bytes();
    // The values are unsigned, so a shrinking process must not wrap round: from 50 to 48 gives 48
    // - 48 = 0, and from 50 to 70 gives 20.
    const auto grown = after - std::min(before, after);
    // Refused as an unreadable catalogue: the built-in one serves and
    // nothing is cached.
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->catalog_source, "bundled");
    EXPECT_FALSE(fs::exists(f.data() / "local-ai" / "catalog-cache.json"));
    // The reader stopped after about a mebibyte; what else went out sat in
    // the sockets' buffers.
    EXPECT_LT(sent.load(), 32ull << 20);
    EXPECT_LT(grown, 16ull << 20);
  }
}

TEST(LocalAiState, CatalogueRedirectsOnlyToHttps) {
  Fixture f;
  testing::LoopbackServer plain;
  // The pattern matches any path, so a request for either catalogue file would be answered and
  // counted.
  plain.server().Get(".*", [](const httplib::Request&, httplib::Response& r) {
    r.status = 302;
    // The target is in a block reserved for documentation, so no real host is involved even if the
    // redirect were followed.
    r.set_header("Location", "http://192.0.2.1/elsewhere");
  });
  plain.start();
  auto env = f.environment();
  env.catalog_origin = plain.origin();
  const auto state = f.load(env);
  // The redirect off loopback http is refused: a download error, so the built-in catalogue serves.
  const auto loaded = fetch_signed_model_catalogue(state, true);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->catalog_source, "bundled");
  // One request in all: after the refused redirect neither a retry nor a request for the signature
  // follows.
  EXPECT_EQ(plain.seen().size(), 1u);
}

}  // namespace
}  // namespace tovemar::local_ai
