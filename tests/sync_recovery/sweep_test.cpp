// The outbox recovery sweep: classification of every kind of row, the exact
// copies a corrupt row keeps, collisions, batches that fail as a whole, and
// the entity snapshots.
#include <bit>
#include <limits>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/connection.h"
#include "db_setup/schema.h"
#include "json/json.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"
#include "sync_recovery/raw_values.h"
#include "sync_recovery/snapshots.h"
#include "sync_recovery/sweep.h"

namespace tovemar::testing {
namespace {

using sync_recovery::run_recovery_sweep_batch;

constexpr const char* kWs = "0b7f5c2e-1d2a-4f3e-9a8b-7c6d5e4f3a2b";
// Rows under this id share the database with those of kWs, to show that work done for one
// workspace leaves the other's rows alone.
constexpr const char* kOtherWs = "7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";

// An outbox declared without types or NOT NULL, made before the schema step,
// so that rows keep whatever storage class a test writes.
class SyncRecoverySweep : public ::testing::Test {
 protected:
  // The order matters: the untyped outbox must exist before migrate_schema runs, or the tests
  // would get the schema's own table. The inner scope ends the first connection before the schema
  // step uses the same path. If that step fails, the ASSERT leaves SetUp and the test body is not
  // run.
  void SetUp() override {
    {
      auto raw = open_test_db(path_);
      exec_sql(raw,
               "CREATE TABLE outbox (mutation_id PRIMARY KEY, device_id, workspace_id, entity, op, entity_id, "
               "base_version, payload_json, client_ts, status, last_error, created_at, updated_at)");
    }
    auto migrated = db_setup::migrate_schema(path_, false);
    ASSERT_TRUE(migrated) << migrated.error();
    conn_ = open_test_db(path_);
  }

  // Values are SQL expressions.
  void row(const std::string& mutation_id, const std::string& status, const std::string& entity = "'task'",
           const std::string& op = "'create'", const std::string& payload = "'{\"title\":\"x\"}'",
           std::int64_t created_at = 1, const std::string& client_ts = "1700000000",
           const std::string& workspace = std::string("'") + kWs + "'") {
    // There is no column list, so the values must follow the order of the CREATE TABLE in SetUp:
    // status is the second parameter here but the tenth column. The columns have no type and so no
    // affinity, which lets a client_ts of 1.5 stay real and a blob payload stay a blob. Entity id,
    // device and last_error are the same for every row.
    exec_sql(conn_, fmt::format("INSERT INTO outbox VALUES ({}, 'dev', {}, {}, {}, '00000000-0000-4000-8000-00000000"
                                "0001', NULL, {}, {}, {}, 'boom', {}, {})",
                                mutation_id, workspace, entity, op, payload, client_ts, status, created_at,
                                created_at));
  }

  // For batches that should succeed. An error is recorded as a test failure and replaced by a
  // default result, so the test goes on; tests that expect an error call run_recovery_sweep_batch
  // themselves.
  sync_recovery::RecoverySweepBatchResult sweep(std::int64_t limit = 128) {
    auto r = run_recovery_sweep_batch(conn_, kWs, "u1", limit);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(sync_recovery::RecoverySweepBatchResult{});
  }

  std::string item(const std::string& mutation_id, const std::string& columns) {
    return query_value(conn_, "SELECT " + columns + " FROM sync_recovery_items WHERE source_mutation_id = '" +
                                  mutation_id + "'")
        .value_or("<none>");
  }

  // Declaration order counts: path_ is built from dir_, and conn_ comes last so that it is
  // destroyed before the directory object.
  TempDir dir_;
  std::filesystem::path path_ = dir_ / "db.sqlite3";
  db::Connection conn_;
};

TEST_F(SyncRecoverySweep, ClassifiesEveryKindOfRow) {
  // All the strings but id and expected are SQL expressions and carry their own quotes, which is
  // how a case can pass NULL, a real or a blob. The id is plain text, since it also serves to look
  // the item up.
  struct Case {
    const char* id;
    std::string status, entity, op, payload, client_ts;
    const char* expected;  // classification|reason|status code|lifecycle|review|snapshot state
  };
  // The cases come in near pairs that mark the borders. A note patch with isPinned alone is
  // retired, one with a second key is not. A focusRank of null or the integer 3 is retired
  // whatever the status, but 0, 4 and 2.0 are not. Text that isn't JSON is still an ordinary
  // terminal row; a wrong storage class is what makes a row corrupt. Names are case sensitive:
  // 'Conflict' is an unknown status and 'Task' an unsupported entity.
  const std::vector<Case> cases = {
      {"pin", "'rejected'", "'note'", "'patch'", "'{\"isPinned\":false}'", "1",
       "legacy_note_pin|legacy_note_pin|rejected|auto_retired|0|not_required"},
      {"pin2", "'conflict'", "'note'", "'patch'", "'{\"isPinned\":true,\"x\":1}'", "1",
       "terminal_outbox_mutation|conflict|conflict|open|1|entity_absent"},
      {"focusnull", "'rejected'", "'task'", "'update'", "'{\"focusRank\":null}'", "1",
       "legacy_task_focus|legacy_task_focus|rejected|auto_retired|0|not_required"},
      {"focus3", "'weird'", "'task'", "'patch'", "'{\"focusRank\":3}'", "1",
       "legacy_task_focus|legacy_task_focus|unknown|auto_retired|0|not_required"},
      {"focus2.0", "'rejected'", "'task'", "'patch'", "'{\"focusRank\":2.0}'", "1",
       "terminal_outbox_mutation|rejected|rejected|open|1|entity_absent"},
      {"focus0", "'rejected'", "'task'", "'patch'", "'{\"focusRank\":0}'", "1",
       "terminal_outbox_mutation|rejected|rejected|open|1|entity_absent"},
      {"focus4", "'rejected'", "'task'", "'patch'", "'{\"focusRank\":4}'", "1",
       "terminal_outbox_mutation|rejected|rejected|open|1|entity_absent"},
      {"focusjunk", "'rejected'", "'task'", "'patch'", "'not json'", "1",
       "terminal_outbox_mutation|rejected|rejected|open|1|entity_absent"},
      {"Conflict", "'Conflict'", "'task'", "'create'", "'{}'", "1",
       "terminal_outbox_mutation|unknown_status|unknown|open|1|entity_absent"},
      {"nullstatus", "NULL", "'task'", "'create'", "'{}'", "1",
       "corrupt_outbox_row|local_storage_integrity|corrupt|open|1|unsupported_entity"},
      {"realts", "'rejected'", "'task'", "'create'", "'{}'", "1.5",
       "corrupt_outbox_row|local_storage_integrity|corrupt|open|1|unsupported_entity"},
      {"blobpayload", "'rejected'", "'task'", "'create'", "X'7B7D'", "1",
       "corrupt_outbox_row|local_storage_integrity|corrupt|open|1|unsupported_entity"},
      {"Tasks", "'rejected'", "'Task'", "'create'", "'{}'", "1",
       "terminal_outbox_mutation|rejected|rejected|open|1|unsupported_entity"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The index doubles as created_at, so the rows have distinct times from 0 up in the order of
    // the table.
    row(std::string("'") + c.id + "'", c.status, c.entity, c.op, c.payload, static_cast<std::int64_t>(i), c.client_ts);
  }
  const auto r = sweep();
  // Retired and corrupt rows count as swept too, and each one leaves the outbox. The batch also
  // settles a snapshot state for every item, so none is left unsnapshotted.
  EXPECT_EQ(r.swept_count, static_cast<std::int64_t>(cases.size()));
  EXPECT_EQ(r.remaining_candidate_count, 0);
  EXPECT_EQ(r.unsnapshotted_count, 0);
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM outbox"), 0);
  for (const auto& c : cases) {
    EXPECT_EQ(item(c.id, "classification || '|' || safe_reason_code || '|' || source_status_code || '|' || "
                         "lifecycle_state || '|' || requires_user_review || '|' || entity_snapshot_state"),
              c.expected)
        << c.id;
  }
  // Retired rows keep nothing; terminal rows keep the payload, error and the
  // status bytes; corrupt rows keep the envelope and the status's class.
  EXPECT_EQ(item("pin", "quote(payload_json) || quote(source_status_raw) || content_state"), "NULLNULLerased");
  // Erasure and snapshot capture carry the very time of detection, so a retired item is complete
  // as soon as it is written.
  EXPECT_EQ(item("pin", "content_erased_at = detected_at AND entity_snapshot_captured_at = detected_at"), "1");
  // The status is kept as a blob of its bytes, so it has to be cast back to text to be compared.
  EXPECT_EQ(item("focus0", "payload_json || '|' || source_last_error || '|' || typeof(source_status_raw) || '|' || "
                           "CAST(source_status_raw AS TEXT)"),
            "{\"focusRank\":0}|boom|blob|rejected");
  // The first "null" is the storage class name as text; the two NULLs after it are what quote()
  // prints for empty columns.
  EXPECT_EQ(item("nullstatus", "source_status_storage_class || quote(payload_json) || quote(source_last_error)"),
            "nullNULLNULL");
  // The real client_ts of 1.5 is not copied to the item's column. The status itself was sound
  // text, and its storage class says so even though the status code is "corrupt".
  EXPECT_EQ(item("realts", "quote(client_ts) || '|' || source_status_storage_class"), "NULL|text");
  // The three are nullstatus, realts and blobpayload, the corrupt cases of the table.
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM sync_recovery_items WHERE source_record_raw_json IS NOT NULL"), 3);
  // Nothing was left to sweep, so the completion time is set, and to the same instant as the
  // update.
  EXPECT_EQ(query_value(conn_, "SELECT classifier_version || '|' || (completed_sweep_at = updated_at) FROM "
                               "sync_recovery_progress"),
            "1|1");
}

TEST_F(SyncRecoverySweep, NonUtf8MutationIdIsDeletedByRowid) {
  // The cast gives a value of class text whose bytes are not valid UTF-8. Such an id can't be
  // stored as the item's source_mutation_id, which stays NULL; the bytes survive only as hex in
  // the envelope, and the row must still leave the outbox.
  row("CAST(X'FFFE' AS TEXT)", "'rejected'");
  row("'other-ws'", "'rejected'", "'task'", "'create'", "'{}'", 1, "1", std::string("'") + kOtherWs + "'");
  // The same bytes as kWs but of class blob. SQLite never finds a blob equal to a text value, so
  // the row does not belong to the workspace.
  row("'blobws'", "'rejected'", "'task'", "'create'", "'{}'", 1, "1", std::string("CAST('") + kWs + "' AS BLOB)");
  const auto r = sweep();
  EXPECT_EQ(r.swept_count, 1);
  EXPECT_EQ(query_value(conn_, "SELECT quote(source_mutation_id) || '|' || classification FROM sync_recovery_items"),
            "NULL|corrupt_outbox_row");
  const auto envelope = query_value(conn_, "SELECT source_record_raw_json FROM sync_recovery_items").value_or("");
  EXPECT_TRUE(envelope.starts_with(
      R"({"schemaVersion":1,"columns":[{"name":"mutation_id","value":{"storageClass":"text","exactValue":"fffe"}},)"))
      << envelope;
  // Rows of another workspace, or whose workspace is not text, are not this workspace's.
  EXPECT_EQ(query_rows(conn_, "SELECT mutation_id FROM outbox ORDER BY mutation_id"),
            (std::vector<std::string>{"blobws", "other-ws"}));
}

TEST_F(SyncRecoverySweep, LimitsOrderAndProgress) {
  EXPECT_EQ(run_recovery_sweep_batch(conn_, kWs, "u1", 0).error(), "sync_recovery_invalid_batch_limit");
  EXPECT_EQ(run_recovery_sweep_batch(conn_, kWs, "u1", -3).error(), "sync_recovery_invalid_batch_limit");
  // A limit below 1 is refused before anything is written, so not even a progress row appears.
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM sync_recovery_progress"), 0);

  // A sweep that finds nothing still writes the progress row and marks the sweep as complete.
  const auto empty = sweep();
  EXPECT_EQ(empty.swept_count, 0);
  EXPECT_EQ(empty.remaining_candidate_count, 0);
  EXPECT_EQ(query_value(conn_, "SELECT completed_sweep_at IS NOT NULL FROM sync_recovery_progress"), "1");

  row("'c'", "'rejected'", "'task'", "'create'", "'{}'", 5);
  row("'b'", "'rejected'", "'task'", "'create'", "'{}'", 5);
  row("'a'", "'rejected'", "'task'", "'create'", "'{}'", 9);
  row("'p'", "'pending'", "'task'", "'create'", "'{}'", 1);
  // Of the candidates c and b at 5 and a at 9, b goes first: the lowest created_at wins, and the
  // tie goes to the lower mutation_id although c was inserted earlier. The pending row p is older
  // than all of them but is neither swept nor counted, so 2 remain.
  const auto first = sweep(1);
  EXPECT_EQ(first.swept_count, 1);
  EXPECT_EQ(first.remaining_candidate_count, 2);
  EXPECT_EQ(query_value(conn_, "SELECT source_mutation_id FROM sync_recovery_items"), "b");
  // The completion time set by the empty sweep is cleared again while candidates remain.
  EXPECT_EQ(query_value(conn_, "SELECT quote(completed_sweep_at) FROM sync_recovery_progress"), "NULL");
  EXPECT_EQ(sweep().remaining_candidate_count, 0);
  EXPECT_EQ(query_rows(conn_, "SELECT mutation_id FROM outbox"), (std::vector<std::string>{"p"}));
}

TEST_F(SyncRecoverySweep, CollisionsAndFailedBatchesLeaveNothing) {
  row("'a'", "'rejected'", "'task'", "'create'", "'{}'", 1);
  sweep();
  // The same row again (an older copy brought back): matched, not inserted.
  row("'a'", "'rejected'", "'task'", "'create'", "'{}'", 1);
  // A matched row counts as swept although it adds no item, and it is deleted from the outbox;
  // otherwise the next insert of 'a' would break the primary key.
  EXPECT_EQ(sweep().swept_count, 1);
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM sync_recovery_items"), 1);

  // A different row under that id, in a batch with another row: the whole
  // batch fails and nothing of it remains.
  row("'0first'", "'conflict'", "'task'", "'create'", "'{}'", 0);
  row("'a'", "'rejected'", "'task'", "'create'", "'{\"changed\":1}'", 1);
  const auto before = query_value(conn_, "SELECT updated_at FROM sync_recovery_progress");
  EXPECT_EQ(run_recovery_sweep_batch(conn_, kWs, "u1", 128).error(), "sync_recovery_collision_mismatch");
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM outbox"), 2);
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM sync_recovery_items"), 1);
  EXPECT_EQ(query_value(conn_, "SELECT updated_at FROM sync_recovery_progress"), before);

  // An erased item never matches, so its source id blocks every batch.
  exec_sql(conn_, "DELETE FROM outbox WHERE mutation_id = 'a'");
  // With the mismatch gone '0first' can be swept, which leaves 'a' as the only row in the last
  // batch of this test.
  sweep();
  exec_sql(conn_, "UPDATE sync_recovery_items SET lifecycle_state = 'discarded', content_state = 'erased', "
                  "discarded_at = 1, content_erased_at = 1, content_erasure_reason = 'discarded', payload_json = "
                  "NULL, source_last_error = NULL, source_status_raw = NULL WHERE source_mutation_id = 'a'");
  // The same values as the row first swept, yet it fails, because the erased item no longer has
  // the payload, error and status bytes to compare.
  row("'a'", "'rejected'", "'task'", "'create'", "'{}'", 1);
  EXPECT_EQ(run_recovery_sweep_batch(conn_, kWs, "u1", 128).error(), "sync_recovery_collision_mismatch");
}

// A batch larger than one INSERT of its items: every row becomes its own item
// in the rows' order, a row matching an earlier item adds none, and a
// mismatch late in the batch still leaves nothing of it.
TEST_F(SyncRecoverySweep, LargeBatchesKeepEveryRowAndItsOrder) {
  // Must equal what the loop below writes for 70 in every value: 70 % 3 is 1, so the status is
  // 'rejected', with payload {"n":70}, created_at 70 and client_ts 1700000070. Any difference
  // would turn the match into a collision.
  row("'m070'", "'rejected'", "'task'", "'create'", "'{\"n\":70}'", 70, "1700000070");
  sweep();
  for (int i = 0; i < 150; ++i) {
    const std::string status = i == 100 ? "NULL" : i % 3 == 0 ? "'conflict'" : "'rejected'";
    row(fmt::format("'m{:03}'", i), status, "'task'", "'create'", fmt::format("'{{\"n\":{}}}'", i), i,
        std::to_string(1700000000 + i));
  }
  // The limit is given because the default of 128 would leave 22 of the 150 rows behind.
  const auto r = sweep(200);
  EXPECT_EQ(r.swept_count, 150);
  EXPECT_EQ(r.remaining_candidate_count, 0);
  EXPECT_EQ(r.unsnapshotted_count, 0);
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM outbox"), 0);
  // 149 new items and the one for m070 from the first sweep.
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM sync_recovery_items"), 150);
  // Items in insertion order follow the rows' order, each with its own values.
  std::vector<std::string> expected;
  for (int i = 0; i < 150; ++i) {
    // m070 was inserted by the earlier sweep, so its rowid comes before all the others and would
    // break the order; the query leaves it out as well.
    if (i == 70) continue;
    const bool corrupt = i == 100;
    // The first entry is m000|1700000000|0|conflict|'{"n":0}', with the single quotes that quote()
    // puts around text. For m100 the last two fields are corrupt and NULL, but its id and times
    // are kept, since those columns had the right class.
    expected.push_back(fmt::format("m{:03}|{}|{}|{}|{}", i, 1700000000 + i, i,
                                   corrupt ? "corrupt" : i % 3 == 0 ? "conflict" : "rejected",
                                   corrupt ? "NULL" : fmt::format("'{{\"n\":{}}}'", i)));
  }
  EXPECT_EQ(query_rows(conn_, "SELECT source_mutation_id || '|' || client_ts || '|' || source_created_at || '|' || "
                              "source_status_code || '|' || quote(payload_json) FROM sync_recovery_items WHERE "
                              "source_mutation_id <> 'm070' ORDER BY rowid"),
            expected);

  for (int i = 0; i < 150; ++i) row(fmt::format("'n{:03}'", i), "'rejected'", "'task'", "'create'", "'{}'", 200 + i);
  // The time 349 is shared with n149, and m140 sorts before it, so the mismatch is second to last
  // of 151 rows. By then 149 good rows have gone before it, and none of them may leave an item
  // behind.
  row("'m140'", "'rejected'", "'task'", "'create'", "'{\"changed\":1}'", 349);
  EXPECT_EQ(run_recovery_sweep_batch(conn_, kWs, "u1", 200).error(), "sync_recovery_collision_mismatch");
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM outbox"), 151);
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM sync_recovery_items"), 150);
}

TEST_F(SyncRecoverySweep, BusyDatabaseAndOpenTransaction) {
  // The batch needs a transaction of its own and SQLite does not nest BEGIN, so a caller's open
  // transaction gives the general error and not the retryable one. The ROLLBACK is needed before
  // the next case, which would otherwise fail for this same reason.
  exec_sql(conn_, "BEGIN");
  EXPECT_EQ(run_recovery_sweep_batch(conn_, kWs, "u1", 1).error(), "database_operation_failed");
  exec_sql(conn_, "ROLLBACK");
  // Keeps the wait for the lock short. The setting takes no connection, so it is put back to 0 at
  // the end for the tests that follow.
  db::set_busy_timeout_for_tests(10);
  auto other = open_test_db(path_);
  // BEGIN IMMEDIATE takes the write lock at once; a plain BEGIN would hold no lock and the sweep
  // would go through.
  exec_sql(other, "BEGIN IMMEDIATE");
  EXPECT_EQ(run_recovery_sweep_batch(conn_, kWs, "u1", 1).error(), "database_busy_retryable");
  exec_sql(other, "ROLLBACK");
  db::set_busy_timeout_for_tests(0);
}

TEST_F(SyncRecoverySweep, RejectedFocusRankIsCleanedUp) {
  // The item id must be the fixed entity id that row() writes, and the user the "u1" that sweep()
  // passes, or the rejected 'set' would not refer to this rank.
  exec_sql(conn_, std::string("INSERT INTO personal_work_item_focus_ranks VALUES ('") + kWs +
                      "', 'u1', '00000000-0000-4000-8000-000000000001', 1, 1)");
  // A rejected 'update' is swept but leaves the rank in place; only the 'set' that follows removes
  // it.
  row("'upd'", "'rejected'", "'personal_work_item_focus_rank'", "'update'", "'{}'", 1);
  sweep();
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM personal_work_item_focus_ranks"), 1);
  row("'set'", "'rejected'", "'personal_work_item_focus_rank'", "'set'", "'{}'", 2);
  sweep();
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM personal_work_item_focus_ranks"), 0);
  EXPECT_EQ(item("set", "safe_reason_code"), "rejected");
}

TEST(SyncRecoveryEnvelope, ExactValues) {
  using sync_recovery::RawValue;
  // Takes the type and then one slot for each kind of value, so a case fills the slot its type
  // reads and leaves the others at zero or empty.
  auto of = [](db::ColumnType t, std::int64_t i = 0, double r = 0, std::string b = "") {
    return RawValue{t, i, r, std::move(b)};
  };
  // Integers are written as decimal strings, since a JSON reader using doubles would round the
  // smallest int64. Reals are the 16 hex digits of their bits, which keeps the sign of -0.0 and
  // the low bits of a NaN. Text and blobs are hex of their bytes, so "abc" gives 616263, and an
  // empty blob is "" where NULL is a JSON null.
  const std::vector<std::pair<RawValue, std::string>> cases = {
      {of(db::ColumnType::Null), R"({"exactValue":null,"storageClass":"null"})"},
      {of(db::ColumnType::Integer, std::numeric_limits<std::int64_t>::min()),
       R"({"exactValue":"-9223372036854775808","storageClass":"integer"})"},
      {of(db::ColumnType::Integer, 0), R"({"exactValue":"0","storageClass":"integer"})"},
      {of(db::ColumnType::Float, 0, 1.5), R"({"exactValue":"3ff8000000000000","storageClass":"real"})"},
      {of(db::ColumnType::Float, 0, -0.0), R"({"exactValue":"8000000000000000","storageClass":"real"})"},
      {of(db::ColumnType::Float, 0, std::bit_cast<double>(std::uint64_t{0x7ff8000000000123})),
       R"({"exactValue":"7ff8000000000123","storageClass":"real"})"},
      {of(db::ColumnType::Text, 0, 0, "abc"), R"({"exactValue":"616263","storageClass":"text"})"},
      {of(db::ColumnType::Blob, 0, 0, ""), R"({"exactValue":"","storageClass":"blob"})"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(json::dump(sync_recovery::exact_value_json(value)), expected);

  // One entry for each outbox column in table order, so 9 is status and 11 is created_at. The
  // entries left alone come out as null.
  std::array<RawValue, 13> columns{};
  columns[9] = of(db::ColumnType::Text, 0, 0, "x");
  columns[11] = of(db::ColumnType::Integer, -1);
  // Compared byte for byte, so the key order counts: here storageClass comes before exactValue,
  // while the dump of a single value above has them the other way round.
  EXPECT_EQ(*sync_recovery::build_raw_outbox_row_envelope(columns),
            R"({"schemaVersion":1,"columns":[)"
            R"({"name":"mutation_id","value":{"storageClass":"null","exactValue":null}},)"
            R"({"name":"device_id","value":{"storageClass":"null","exactValue":null}},)"
            R"({"name":"workspace_id","value":{"storageClass":"null","exactValue":null}},)"
            R"({"name":"entity","value":{"storageClass":"null","exactValue":null}},)"
            R"({"name":"op","value":{"storageClass":"null","exactValue":null}},)"
            R"({"name":"entity_id","value":{"storageClass":"null","exactValue":null}},)"
            R"({"name":"base_version","value":{"storageClass":"null","exactValue":null}},)"
            R"({"name":"payload_json","value":{"storageClass":"null","exactValue":null}},)"
            R"({"name":"client_ts","value":{"storageClass":"null","exactValue":null}},)"
            R"({"name":"status","value":{"storageClass":"text","exactValue":"78"}},)"
            R"({"name":"last_error","value":{"storageClass":"null","exactValue":null}},)"
            R"({"name":"created_at","value":{"storageClass":"integer","exactValue":"-1"}},)"
            R"({"name":"updated_at","value":{"storageClass":"null","exactValue":null}}]})");
}

class SyncRecoverySnapshots : public PreparedDatabaseTest {
 protected:
  // type and entity_id are SQL expressions and bring their own quotes, so an entity_id of NULL can
  // be written; the other strings are quoted here. No snapshot column is set, which is what marks
  // the item as still to be captured.
  void item(const std::string& id, const std::string& classification, const std::string& type,
            const std::string& entity_id, std::int64_t detected_at = 1, const std::string& ws = kWs) {
    exec_sql(conn_, fmt::format("INSERT INTO sync_recovery_items(recovery_id, workspace_id, source_mutation_id, "
                                "entity_type, operation, entity_id, source_status_code, source_status_storage_class, "
                                "classification, classification_version, safe_reason_code, requires_user_review, "
                                "lifecycle_state, detected_at, content_state, source_record_raw_json) VALUES ('{}', "
                                "'{}', 'm-{}', {}, 'create', {}, 'rejected', 'text', '{}', 1, 'rejected', 1, 'open', "
                                "{}, 'retained', '{{}}')",
                                id, ws, id, type, entity_id, classification, detected_at));
  }
  std::string state(const std::string& id) {
    return query_value(conn_, "SELECT entity_snapshot_state || '|' || quote(entity_snapshot_schema_version) FROM "
                              "sync_recovery_items WHERE recovery_id = '" + id + "'")
        .value_or("<none>");
  }
};

TEST_F(SyncRecoverySnapshots, ShapesAndVerdicts) {
  // The values test the conversion: is_done 2 has to come out as true, and the quote and newline
  // in the title have to be escaped in the JSON. Columns not named here take the schema's
  // defaults, which the expected snapshot also shows.
  exec_sql(conn_, std::string("INSERT INTO tasks(id, user_id, workspace_id, title, created_at, updated_at, tag_ids, "
                              "is_done, archived_at) VALUES ('t1', 'local', '") +
                      kWs + "', 'Tee \"q\"\n', 10, 20, '[]', 2, 30)");
  exec_sql(conn_, std::string("INSERT INTO notes(id, user_id, workspace_id, title, created_at, updated_at) VALUES "
                              "('n1', 'local', '") + kWs + "', 'N', 1, 2)");
  exec_sql(conn_, std::string("INSERT INTO templates(id, user_id, workspace_id, name, title_format, body_md, "
                              "created_at, updated_at) VALUES ('p1', 'local', '") + kWs + "', 'T', 'f', 'b', 1, 2)");
  exec_sql(conn_, std::string("INSERT INTO workspace_invoices(id, workspace_id, created_by_user_id, direction, "
                              "status, currency, total_minor, created_at, updated_at) VALUES ('i1', '") +
                      kWs + "', 'u1', 'incoming', 'draft', 'SEK', -5, 1, 2)");
  item("a-task", "terminal_outbox_mutation", "'task'", "'t1'", 1);
  item("b-note", "terminal_outbox_mutation", "'note'", "'n1'", 2);
  item("c-template", "terminal_outbox_mutation", "'template'", "'p1'", 3);
  item("d-invoice", "terminal_outbox_mutation", "'invoice'", "'i1'", 4);
  item("e-gone", "terminal_outbox_mutation", "'task'", "'zz'", 5);
  item("f-corrupt", "corrupt_outbox_row", "'task'", "'t1'", 6);
  item("g-plural", "terminal_outbox_mutation", "'tasks'", "'t1'", 7);
  item("h-noid", "terminal_outbox_mutation", "'task'", "NULL", 8);
  item("i-other", "terminal_outbox_mutation", "'task'", "'t1'", 9, kOtherWs);
  // The limit of 3 takes the items with the lowest detected_at, a to c, and leaves d for the next
  // call.
  auto n = sync_recovery::capture_recovery_entity_snapshots(conn_, kWs, 3);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(state("d-invoice"), "<none>");
  n = sync_recovery::capture_recovery_entity_snapshots(conn_, kWs, 100);
  // d to h: items found absent or unsupported count as handled too. The three captured before are
  // not taken again, and i-other belongs to another workspace.
  EXPECT_EQ(*n, 5);
  EXPECT_EQ(state("e-gone"), "entity_absent|1");
  // Task t1 exists, but a corrupt row's entity is not looked up. The next two are unsupported for
  // other reasons: 'tasks' is not the exact type name, and an item without an entity id can't be
  // looked up at all, which differs from e-gone, whose id finds no row.
  EXPECT_EQ(state("f-corrupt"), "unsupported_entity|1");
  EXPECT_EQ(state("g-plural"), "unsupported_entity|1");
  EXPECT_EQ(state("h-noid"), "unsupported_entity|1");
  EXPECT_EQ(state("i-other"), "<none>");
  const auto task = query_value(conn_, "SELECT local_entity_snapshot_json FROM sync_recovery_items WHERE recovery_id = "
                                       "'a-task'");
  // Keys are in alphabetical order at each level. Columns that hold JSON text, such as tag_ids,
  // stay strings, so an empty list is "[]" in quotes and not an array.
  EXPECT_EQ(task,
            R"({"entity":{"archivedAt":30,"assigneeIdsJson":"[]","bodyMd":"","completedAt":null,"createdAt":10,)"
            R"("deletedAt":null,"dueDate":null,"epicId":null,"inInbox":true,"isDone":true,"isMissed":false,)"
            R"("isRecurring":false,"itemType":"task","lastTouchedAt":0,"missedMarkedOn":null,"priority":"medium",)"
            R"("recurAnchorDate":null,"recurInstanceKey":null,"recurInterval":1,"recurParentId":null,)"
            R"("recurRule":null,"recurWeekdays":null,"serverVersion":0,"startDate":null,"status":"new",)"
            R"("stuckAt":null,"tagIdsJson":"[]","title":"Tee \"q\"\n","updatedAt":20,"version":0,)"
            R"("visibility":"shared"},"entityType":"task","schemaVersion":1})");
  const auto invoice = query_value(conn_, "SELECT local_entity_snapshot_json FROM sync_recovery_items WHERE "
                                          "recovery_id = 'd-invoice'")
                           .value_or("");
  // The two nulls differ: lineItemsJson is a string holding the text null, outgoingTemplateJson is
  // a real JSON null.
  EXPECT_NE(invoice.find(R"("lineItemsJson":"null")"), std::string::npos) << invoice;
  EXPECT_NE(invoice.find(R"("outgoingTemplateJson":null)"), std::string::npos) << invoice;
  EXPECT_NE(invoice.find(R"("totalMinor":-5)"), std::string::npos) << invoice;

  // A column of the wrong kind fails the step, and the batch with it.
  exec_sql(conn_, "UPDATE tasks SET created_at = 'soon'");
  // A new item is needed to reach the bad column, since a-task already has its snapshot and would
  // not be read again.
  item("j-bad", "terminal_outbox_mutation", "'task'", "'t1'", 10);
  EXPECT_EQ(sync_recovery::capture_recovery_entity_snapshots(conn_, kWs, 100).error(),
            "sync_recovery_task_snapshot_failed");
}

}  // namespace
}  // namespace tovemar::testing
