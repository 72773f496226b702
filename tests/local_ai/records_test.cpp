// The local AI records: "state.json" reading and writing, the snapshot, the
// catalogue's reading and validation, float output, the command inputs, the
// minisign verifier and the shared text cut.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "features/local_ai/runtime/runtime_state.h"
#include "local_ai_fixture.h"
#include "util/minisign.h"
#include "util/text.h"

namespace tovemar::local_ai {
namespace {

using testing::TempDir;
using namespace testing::local_ai_support;

// Each row only says whether the text is accepted. An unknown key is passed over, but a repeated
// key, text after the closing brace, or null for repairRequired refuses the whole file. An enum
// value may also be written as an object with one null member, so {"ready":null} reads, while two
// such members are refused.
TEST(LocalAiRecords, StateFileReaderTable) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"{}", true},
      {R"({"providerMode":"local","providerMode":"local"})", false},
      {R"({"progressPercent":300})", false},
      {R"({"progressPercent":40})", true},
      {R"({"runtimeStatus":"Ready"})", false},
      {R"({"runtimeStatus":{"ready":null}})", true},
      {R"({"runtimeStatus":{"ready":null,"failed":null}})", false},
      {R"({"runtimeStatus":5})", false},
      {R"({"repairRequired":null})", false},
      {R"({} x)", false},
      {R"({"unknownKey":1})", true},
      {R"({"capability":{"supportedTiers":[],"canInstallAny":false,"warnings":[]}})", false},  // no checkedAt
      {R"(["local"])", true},
      {"[null,null,null,null,null,null,null,null,null,null,2,0,\"k\",null,null,null,null,null,null,null,null,null,"
       "\"unknown\",null,null,false,1]",
       false},
      {"\"text\"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_state_file(c.text).has_value(), c.ok) << c.text;
  }
  // An absent key and a null one differ: without statusMessage the record takes
  // kDefaultStatusMessage, while an explicit null leaves it with no message at all.
  const auto empty = *read_state_file("{}");
  EXPECT_EQ(empty.status_message, std::string(kDefaultStatusMessage));
  EXPECT_EQ(empty.runtime_kind, "ollama_compatible");
  EXPECT_EQ(empty.helper_contract_version, 2u);
  EXPECT_EQ(read_state_file(R"({"statusMessage":null})")->status_message, std::nullopt);
  // In the array form values go by position, and members past the end of a short array keep their
  // defaults. The first position is providerMode, so reordering the members would change what such
  // a file means.
  EXPECT_EQ(read_state_file(R"(["local"])")->provider_mode, ProviderMode::Local);
  // The refusal lists the accepted names in order, so a RuntimeStatus that is added, renamed or
  // moved needs this text changed too. Using find leaves the words around the list open.
  EXPECT_NE(read_state_file(R"({"runtimeStatus":"nope"})").error().find(
                "`not_installed`, `preparing`, `ready_for_pull`, `pulling_model`, `verifying`, `ready`, "
                "`generation_unavailable`, `failed`, `unhealthy`, `repair_required`"),
            std::string::npos);
}

// The rows fix which rule wins. An older helper contract matters only with a tier installed:
// version 1 with a null tier stays ready and keeps its message. With a tier installed and a pull
// interrupted, the message about the app update is the one shown. Text that cannot be read starts
// from the defaults.
TEST(LocalAiRecords, StartUpMarksInterruptedSetupsAndChangedContracts) {
  struct Case {
    const char* stored;
    RuntimeStatus status;
    const char* message;
  };
  const Case cases[] = {
      {R"({"helperContractVersion":1,"installedTier":"standard","runtimeStatus":"ready"})",
       RuntimeStatus::RepairRequired, "Local AI needs repair after this app update."},
      {R"({"helperContractVersion":1,"installedTier":null,"runtimeStatus":"ready","statusMessage":"kept"})",
       RuntimeStatus::Ready, "kept"},
      {R"({"runtimeStatus":"pulling_model","progressPercent":40,"lastError":"e"})", RuntimeStatus::RepairRequired,
       "Local AI setup was interrupted and needs repair."},
      {R"({"helperContractVersion":1,"installedTier":"low","runtimeStatus":"pulling_model"})",
       RuntimeStatus::RepairRequired, "Local AI needs repair after this app update."},
      {R"({"runtimeStatus":"generation_unavailable","statusMessage":"kept"})", RuntimeStatus::GenerationUnavailable,
       "kept"},
      {R"({"runtimeStatus":"pulling_model","providerMode":"local"} trailing)", RuntimeStatus::NotInstalled,
       kDefaultStatusMessage.data()},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each row keeps one row's folder and record out of the next. The file has
    // to be written before load(), which reads it and decides the status.
    Fixture f;
    std::filesystem::create_directories(f.data() / "local-ai");
    testing::write_file(f.data() / "local-ai" / "state.json", c.stored);
    const auto state = f.load();
    const auto snapshot = *local_ai_state_get(state);
    EXPECT_EQ(snapshot.state.runtime_status, c.status) << c.stored;
    EXPECT_EQ(snapshot.state.status_message, std::string(c.message)) << c.stored;
    // The load writes nothing.
    EXPECT_EQ(testing::read_file(f.data() / "local-ai" / "state.json"), c.stored);
  }
  // The interrupted pull keeps its percentage and error; the contract stays as stored.
  Fixture f;
  std::filesystem::create_directories(f.data() / "local-ai");
  // No installed tier is named here, so contract version 7 does not lead to the app update
  // message, and the interrupted pull decides the outcome.
  testing::write_file(f.data() / "local-ai" / "state.json",
                      R"({"runtimeStatus":"pulling_model","progressPercent":40,"lastError":"e","helperContractVersion":7})");
  const auto s = local_ai_state_get(f.load())->state;
  EXPECT_EQ(s.progress_percent, 40);
  EXPECT_EQ(s.last_error, "e");
  EXPECT_EQ(s.helper_contract_version, 7u);
  // The stored text holds no failure reason; the load supplies this one, while lastError above
  // comes through from the file unchanged.
  EXPECT_EQ(s.failure_reason, "The previous Local AI setup did not finish cleanly.");
  EXPECT_TRUE(s.repair_required);
}

TEST(LocalAiRecords, StateFileIsPrettyJsonInDeclaredOrder) {
  PersistedLocalAiState s;
  s.last_updated_at = 5;
  // 15.9f is really about 15.8999996, and widening it to double before writing would show those
  // digits. The text must be the shortest one that gives the same float back, "15.9", and a whole
  // number keeps its fraction, "8.0".
  s.capability = LocalAiCapabilitySummary{15.9f, 8.0f, {ModelTier::Low}, ModelTier::Low, true, {}, 7};
  const std::string text = *state_file_text(s);
  EXPECT_TRUE(text.starts_with("{\n  \"providerMode\": \"cloud\",\n  \"selectedTier\": \"low\",\n"));
  EXPECT_NE(text.find("  \"capability\": {\n    \"freeDiskGb\": 15.9,\n    \"totalMemoryGb\": 8.0,\n"
                      "    \"supportedTiers\": [\n      \"low\"\n    ],\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"warnings\": [],"), std::string::npos) << text;
  // This fixes repairRequired as the last member and the end of the file at the brace, with no
  // newline after it.
  EXPECT_TRUE(text.ends_with("\n  \"repairRequired\": false\n}"));
  // Only lastUpdatedAt and capability were set above. A member at its default would read back
  // equal even if the writer had dropped it, which is why the member count is checked as well.
  EXPECT_EQ(*read_state_file(text), s);
  // 26 members, in order.
  const auto parsed = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(parsed.size(), 26u);
  // ordered_json keeps the order of the text. Plain nlohmann::json sorts its keys, so begin()
  // would give the alphabetically first one and say nothing about the writing order.
  EXPECT_EQ(parsed.begin().key(), "providerMode");
}

TEST(LocalAiRecords, SnapshotHasTwentyEightKeysAndShortestFloats) {
  LocalAiStateSnapshot snap;
  snap.state.capability = LocalAiCapabilitySummary{237.35f, 32.0f, {}, std::nullopt, false, {"w"}, 1};
  snap.catalog = parse_and_validate_catalog(builtin_catalog_text())->models;
  const std::string text = *local_ai_state_to_json(snap);
  const auto parsed = nlohmann::ordered_json::parse(text);
  // The record's 26 members stand at the top level, followed by the snapshot's own two, which
  // makes 28. The assertion ends the test on a short list, before keys[26] and keys[27] could read
  // past its end.
  ASSERT_EQ(parsed.size(), 28u);
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys[26], "storageUsageBytes");
  EXPECT_EQ(keys[27], "catalog");
  EXPECT_TRUE(parsed["storageUsageBytes"].is_null());
  EXPECT_NE(text.find("\"freeDiskGb\":237.35,\"totalMemoryGb\":32.0"), std::string::npos) << text;
  EXPECT_NE(text.find("\"minRamGb\":8.0,\"minDiskGb\":10.0"), std::string::npos);
  EXPECT_EQ(json::float32_json_text(15.9f), "15.9");
  EXPECT_EQ(json::float32_json_text(8.0f), "8.0");
  // JSON has no way to write infinity, so a float that is not finite becomes null.
  EXPECT_EQ(json::float32_json_text(std::numeric_limits<float>::infinity()), "null");
}

// The snapshot's text is built from parts kept between calls (the
// catalogue's text) and from the record's "state.json" text; whichever way,
// it must be exactly the whole writer's text of the snapshot, also when the
// catalogue changes from one snapshot to the next and back.
TEST(LocalAiRecords, SnapshotTextIsTheWholeWritersTextWhateverItIsBuiltFrom) {
  // The models are copied out because the parse result is a temporary that is gone after this
  // statement; a reference to them would dangle.
  const auto builtin = parse_and_validate_catalog(builtin_catalog_text())->models;
  ASSERT_GE(builtin.size(), 2u);
  // Only a display name changes, so the entry count and model ids stay those of the built-in list.
  // Kept text that was matched by count or id alone would still show the old name.
  auto renamed = builtin;
  renamed[0].display_name = "Gemma \"quoted\" \\ back\nline\ttab \u00e5\u00e4\u00f6 \U0001F600";
  auto shorter = builtin;
  shorter.pop_back();

  PersistedLocalAiState plain;
  plain.last_updated_at = 1;
  PersistedLocalAiState tricky = plain;
  // The message looks like JSON layout, with double spaces, a colon, brackets and a newline. The
  // indented "state.json" text has to become compact without touching spaces inside strings.
  tricky.status_message = "  spaced  out : {\"a\": [1, 2]}\n\\\"";
  tricky.last_error = std::string("\x01\x1f control \x7f");
  tricky.failure_reason = std::string("\\");
  tricky.catalog_source = std::string(" ");
  // This is 2^64 - 1, the largest unsigned 64-bit value; passing through a double or a signed
  // integer would change it.
  tricky.installed_size_bytes = 18446744073709551615ull;
  tricky.progress_percent = 42;
  tricky.capability = LocalAiCapabilitySummary{237.35f, 32.0f, {ModelTier::Low, ModelTier::High}, ModelTier::Low, true,
                                               {"a b", "", "\"\\"}, -5};
  PersistedLocalAiState empty_lists = plain;
  empty_lists.capability = LocalAiCapabilitySummary{std::nullopt, std::nullopt, {}, std::nullopt, false, {}, 0};

  struct Case {
    const char* name;
    PersistedLocalAiState state;
    std::vector<LocalAiModelCatalogEntry> catalog;
    std::optional<std::uint64_t> storage;
  };
  // The order of the rows is part of the test, since text is kept between calls: the same
  // catalogue twice, then a changed, a shorter and an empty one, then the first again. Sorting or
  // splitting the rows would lose those transitions.
  const std::vector<Case> cases = {
      {"plain, built-in catalogue", plain, builtin, std::nullopt},
      {"same catalogue again", tricky, builtin, std::nullopt},
      {"a renamed entry", tricky, renamed, std::nullopt},
      {"one entry fewer", empty_lists, shorter, 7},
      {"no catalogue", plain, {}, std::nullopt},
      {"back to the built-in one", tricky, builtin, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LocalAiStateSnapshot snap{c.state, c.storage, c.catalog};
    const auto whole = json::to_text(snap);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(*local_ai_state_to_json(snap), *whole);
    EXPECT_EQ(*local_ai_state_to_json(snap, *state_file_text(snap.state)), *whole);
  }

  // Text that cannot be written fails with the whole writer's error, in the
  // record or in the catalogue.
  LocalAiStateSnapshot bad{plain, std::nullopt, builtin};
  // The byte 0xFF cannot occur in UTF-8, so the entry cannot be written. Index 1 relies on the
  // size assertion at the top of the test.
  bad.catalog[1].family = "bad \xff byte";
  const auto whole = json::to_text(bad);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(local_ai_state_to_json(bad).error(), whole.error());
  EXPECT_EQ(local_ai_state_to_json(bad, *state_file_text(bad.state)).error(), whole.error());
  // 0xC3 opens a two-byte character that the string's end cuts off. The catalogue is put back
  // first, so the record alone causes this error.
  bad.state.status_message = "bad \xc3";
  bad.catalog = builtin;
  EXPECT_EQ(local_ai_state_to_json(bad).error(), json::to_text(bad).error());
  // After the failures a good snapshot must come out whole, which shows that a failed write leaves
  // nothing behind in the kept text.
  EXPECT_EQ(local_ai_state_to_json(LocalAiStateSnapshot{plain, std::nullopt, builtin}).value(),
            json::to_text(LocalAiStateSnapshot{plain, std::nullopt, builtin}).value());
}

// Both arguments are pasted in as raw JSON, so models may be empty, several entries joined by
// commas, or an entry in array form. A head replaces both default members and has to name each one
// it wants.
std::string catalog_with(const std::string& models, const std::string& head = R"("catalogVersion":1,"runtimeKind":"ollama_compatible")") {
  return "{" + head + ",\"models\":[" + models + "]}";
}

std::string entry(const std::string& overrides = "") {
  // The empty feature list is spelled json::array() because empty braces would give null in
  // nlohmann::json.
  nlohmann::json e = {{"modelId", "m1"}, {"family", "f"}, {"tier", "low"}, {"displayName", "M"},
                      {"upstreamTag", "m:1"}, {"runtimeKind", "ollama_compatible"}, {"platforms", {"windows-x86_64"}},
                      {"sizeBytes", 10}, {"minRamGb", 0.5}, {"minDiskGb", 1}, {"deprecated", false},
                      {"fallbackModelId", nullptr}, {"supportedFeatures", nlohmann::json::array()}};
  // Empty text is not JSON and parse would throw on it, hence the check. update() replaces whole
  // top-level values and adds new ones, but cannot take a key away.
  if (!overrides.empty()) e.update(nlohmann::json::parse(overrides));
  return e.dump();
}

// Each failing row spoils an otherwise valid catalogue. The runtime kind is compared exactly, so a
// capital letter or a trailing space is refused, while the platform ignores case but not a leading
// space. A family of blanks counts as missing.
TEST(LocalAiRecords, CatalogueValidationTable) {
  struct Case {
    std::string text;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {catalog_with(entry()), ""},
      {catalog_with(entry(), R"("catalogVersion":0,"runtimeKind":"ollama_compatible")"), "Local AI catalog version is missing."},
      {catalog_with(entry(), R"("catalogVersion":1,"runtimeKind":"  ")"), "Local AI catalog runtime kind is missing."},
      {catalog_with(""), "Local AI catalog does not contain any models."},
      {catalog_with(entry(R"({"family":" "})")), "Local AI catalog contains an incomplete model entry."},
      {catalog_with(entry(R"({"runtimeKind":"Ollama_compatible"})")),
       "Local AI catalog model m1 does not match runtime kind ollama_compatible."},
      {catalog_with(entry(R"({"runtimeKind":"ollama_compatible "})")),
       "Local AI catalog model m1 does not match runtime kind ollama_compatible."},
      {catalog_with(entry(R"({"sizeBytes":0})")), "Local AI catalog model m1 has invalid capability metadata."},
      {catalog_with(entry(R"({"minRamGb":-1})")), "Local AI catalog model m1 has invalid capability metadata."},
      {catalog_with(entry(R"({"minDiskGb":0})")), "Local AI catalog model m1 has invalid capability metadata."},
      {catalog_with(entry(R"({"platforms":["WINDOWS-X86_64"]})")), ""},
      {catalog_with(entry(R"({"platforms":[" windows-x86_64"]})")),
       "Local AI catalog model m1 is not approved for Windows desktop."},
      // The first failing entry decides.
      {catalog_with(entry(R"({"platforms":[]})") + "," + entry(R"({"modelId":""})")),
       "Local AI catalog model m1 is not approved for Windows desktop."},
  };
  for (const auto& c : cases) {
    const auto read = parse_and_validate_catalog(c.text);
    if (c.error.empty()) {
      // GoogleTest evaluates the streamed message only when the expectation fails, so error() is
      // not called on a catalogue that was read.
      EXPECT_TRUE(read.has_value()) << c.text << ": " << read.error();
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_EQ(read.error(), c.error) << c.text;
    }
  }
  // These fail while being read, before validation: a missing version, a repeated key, and text
  // after the array. The second has no models either, so the prefix shows which stage refused it.
  for (const char* bad : {R"({"runtimeKind":"k","models":[]})", R"({"catalogVersion":1,"runtimeKind":"k","models":[],"models":[]})",
                          "[1,\"k\",[]] x"}) {
    const auto read = parse_and_validate_catalog(bad);
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().starts_with("Local AI catalog parse failed: ")) << read.error();
  }
  EXPECT_TRUE(parse_and_validate_catalog(catalog_with(entry(R"({"tier":"medium"})")))
                  .error()
                  .starts_with("Local AI catalog parse failed: "));
  // The array form of an entry: 13 values suffice, 12 do not.
  const auto thirteen = R"(["m1","f","low","M","m:1","ollama_compatible",["windows-x86_64"],10,1,1,false,null,[]])";
  const auto read = parse_and_validate_catalog(catalog_with(thirteen));
  ASSERT_TRUE(read.has_value()) << read.error();
  // The thirteen values carry nothing for this member, so it falls back to false. The twelve below
  // stop before the feature list, which is required.
  EXPECT_FALSE(read->models[0].allow_recommended_default);
  EXPECT_FALSE(parse_and_validate_catalog(catalog_with(R"(["m1","f","low","M","m:1","ollama_compatible",["windows-x86_64"],10,1,1,false,null])")));

  const auto builtin = parse_and_validate_catalog(builtin_catalog_text());
  ASSERT_TRUE(builtin.has_value()) << builtin.error();
  ASSERT_EQ(builtin->models.size(), 3u);
  EXPECT_EQ(builtin->models[2].tier, ModelTier::High);
  EXPECT_FALSE(builtin->models[2].allow_recommended_default);
}

TEST(LocalAiRecords, CommandInputsInBothForms) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case setup[] = {
      {"[]", "invalid length 0, expected struct LocalAiSetupStartInput with 2 elements"},
      {"[null,null]", ""},
      {"{}", ""},
      {R"({"tier":"high","forceHigherTier":true})", ""},
      {"7", "invalid type: integer `7`, expected struct LocalAiSetupStartInput"},
  };
  for (const auto& c : setup) {
    const auto read = json::from_value<LocalAiSetupStartInput>(nlohmann::json::parse(c.text));
    // Success is turned into an empty string, so one comparison covers both outcomes, and error()
    // is called only on a failed read.
    EXPECT_EQ(read ? std::string() : read.error(), c.error) << c.text;
  }
  const Case patch[] = {
      {R"(["local","low",null])", "invalid length 3, expected fewer elements in array"},
      {R"({"selectedTier":"medium"})", "unknown variant `medium`, expected one of `low`, `standard`, `high`"},
      {R"({"providerMode":null,"other":1})", ""},
      {R"({"providerMode":"offline"})", "unknown variant `offline`, expected one of `cloud`, `local`, `ask_each_time`"},
  };
  for (const auto& c : patch) {
    const auto read = json::from_value<LocalAiPreferencesPatch>(nlohmann::json::parse(c.text));
    EXPECT_EQ(read ? std::string() : read.error(), c.error) << c.text;
  }
}

// The limit counts characters and includes the three dots: 200 letters cut to 120 keep 117. Six
// two-byte letters are 12 bytes but fit a limit of 10 untouched. With a limit of 2 the dots still
// come out whole, so the result can be longer than the limit.
TEST(LocalAiRecords, TruncateWithEllipsisCountsCharacters) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  };
  const Case cases[] = {
      {"  short  ", 10, "short"},
      {std::string(200, 'a'), 120, std::string(117, 'a') + "..."},
      {"\xC3\xA5\xC3\xA5\xC3\xA5\xC3\xA5\xC3\xA5\xC3\xA5", 10, "\xC3\xA5\xC3\xA5\xC3\xA5\xC3\xA5\xC3\xA5\xC3\xA5"},
      {"abcdef", 5, "ab..."},
      {"abcdef", 2, "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(text::truncate_with_ellipsis(c.in, c.limit), c.out) << c.in;
}

TEST(LocalAiRecords, MinisignSignaturesOfTheMinisignProgram) {
  TempDir dir;
  const MinisignKey key(dir.path() / "a");
  const MinisignKey other(dir.path() / "b");
  const std::string document = catalog_with(entry());
  const std::string good = key.sign(document);
  EXPECT_TRUE(verify_catalog_signature(key.public_key, document, good));

  std::string altered = document;
  // Flipping the lowest bit turns the "a" at index 5 into a backquote. The length stays the same
  // and the text is still JSON, so only the signature check can notice.
  altered[5] ^= 1;
  const auto bad = verify_catalog_signature(key.public_key, altered, good);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Local AI catalog signature verification failed: ")) << bad.error();

  // This signature is sound for its own key and covers the right document; it has to fail because
  // the key differs.
  const auto foreign = verify_catalog_signature(key.public_key, document, other.sign(document));
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().starts_with("Local AI catalog signature verification failed: "));

  // Key and document both match here; the signature made with the extra flag is refused for its
  // form alone.
  const auto legacy = verify_catalog_signature(key.public_key, document, key.sign(document, true));
  ASSERT_FALSE(legacy);
  EXPECT_TRUE(legacy.error().starts_with("Local AI catalog signature verification failed: ")) << legacy.error();

  // A changed trusted comment breaks the global signature.
  std::string retitled = good;
  // The replacement has the same length, so the layout of the signature text is kept. If the
  // signer's comment lost the words "test catalogue", find would return npos and replace would
  // throw, so the check cannot pass unnoticed.
  retitled.replace(retitled.find("test catalogue"), 4, "best");
  EXPECT_FALSE(verify_catalog_signature(key.public_key, document, retitled));

  // Input that cannot be decoded gets its own message for the key and for the signature, apart
  // from the verification failure above, so each prefix tells which input was unusable.
  EXPECT_TRUE(verify_catalog_signature("not base64!", document, good).error().starts_with(
      "Local AI catalog public key decode failed: "));
  EXPECT_TRUE(verify_catalog_signature(key.public_key, document, "garbage").error().starts_with(
      "Local AI catalog signature decode failed: "));
}

}  // namespace
}  // namespace tovemar::local_ai
