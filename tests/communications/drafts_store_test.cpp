// The e-mail drafts store: which drafts a scope lists and reads, how updates
// move the revisions, and how broken rows and constraints turn into the
// store's one error.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "communications/accounts_test_support.h"
#include "features/communications/drafts_store.h"
#include "json/json.h"

namespace tovemar::communications {
namespace {

// Checks the drafts store directly against a test database, using one default scope and snapshot
// that the tests copy and vary. Drafts are inserted, edited, frozen and rebound through the store,
// then read back by scope to see which rows match and how the revisions moved. Raw SQL is used to
// damage stored rows in ways the store's own writers would not, so that the reading side has to
// report them.
class CommunicationsDraftsStore : public testing::AccountsFixture {
 protected:
  // The last value is the account revision: rows stored under 3 are listed as Current and the rest
  // as Other.
  DraftScope scope{"u1", "https://api.example", "ws-1", "mail-1", 3};
  Snapshot snap{"compose", "a@x.se", "Hello", "Body", std::nullopt, false, std::nullopt};

  // A failed list is recorded as a test failure and then treated as empty, so the caller's
  // comparison still runs instead of reading a missing value.
  std::vector<std::string> ids(DraftRevisions which) {
    std::vector<std::string> out;
    const auto drafts = list_scope_drafts(conn, scope, which);
    EXPECT_TRUE(drafts) << drafts.error();
    for (const auto& d : drafts.value_or(std::vector<CommunicationsEmailDraftRecord>{})) out.push_back(d.id);
    return out;
  }
  // Reads the stored column past the store's record type and gives "?" when there is no such row.
  // The column name is joined into the SQL because SQLite binds values and not identifiers.
  std::string column_of(const std::string& id, const std::string& name) {
    auto stmt = conn.prepare("SELECT " + name + " FROM communications_email_drafts WHERE id = ?1");
    if (!stmt || !stmt->bind(1, id) || !stmt->step().value_or(false)) return "?";
    return stmt->column_text(0).empty() ? std::to_string(stmt->column_i64(0)) : stmt->column_text(0);
  }
  // Calls with the same request ID build equal values, so a draft read back can be compared with a
  // newly built one.
  Frozen frozen(const std::string& request_id) {
    return Frozen{SendRequest{"mail-1", request_id, std::nullopt, {"a@x.se"}, {}, "S", "B"}, std::nullopt, 10, false};
  }
};

TEST_F(CommunicationsDraftsStore, ListsNewestFirstByRevisionAndRebindBringsBack) {
  ASSERT_TRUE(insert_draft(conn, scope, "d-b", snap, 100));
  ASSERT_TRUE(insert_draft(conn, scope, "d-a", snap, 100));
  ASSERT_TRUE(insert_draft(conn, scope, "d-c", snap, 200));
  DraftScope old = scope;
  // One revision behind the scope, which puts the draft among the Other ones although owner,
  // origin and account match.
  old.account_revision = 2;
  ASSERT_TRUE(insert_draft(conn, old, "d-old", snap, 300));
  // Other owners, origins and accounts are never listed.
  for (auto other : {DraftScope{"u2", scope.backend_origin, "ws-1", "mail-1", 3},
                     DraftScope{"u1", "https://other", "ws-1", "mail-1", 3},
                     DraftScope{"u1", scope.backend_origin, "ws-1", "mail-2", 3}}) {
    // Stamped 400, later than any draft in scope, so a leaked row would be the first in the list.
    ASSERT_TRUE(insert_draft(conn, other, "x-" + other.owner_id + other.backend_origin + other.account_id, snap, 400));
  }
  // The workspace is not part of any read.
  DraftScope other_workspace = scope;
  other_workspace.workspace_id = "ws-2";
  ASSERT_TRUE(insert_draft(conn, other_workspace, "d-ws2", snap, 50));

  // Ordered by time, newest first: 200, the two at 100, then 50. The tie at 100 is settled by ID,
  // so d-a comes before d-b although it was inserted after it.
  EXPECT_EQ(ids(DraftRevisions::Current), (std::vector<std::string>{"d-c", "d-a", "d-b", "d-ws2"}));
  EXPECT_EQ(ids(DraftRevisions::Other), (std::vector<std::string>{"d-old"}));

  const auto text = serialize_snapshot(snap).value();
  // Rebinding moves the draft to account revision 3 and stamps it 500, which puts it first among
  // the Current ones. It counts as a change, so the local revision goes from 1 to 2, while the
  // creation time stays at 300.
  ASSERT_TRUE(rebind_draft(conn, "d-old", "mail-1", 3, text, 500));
  EXPECT_EQ(ids(DraftRevisions::Current).front(), "d-old");
  EXPECT_TRUE(ids(DraftRevisions::Other).empty());

  const auto rebound = read_scope_draft(conn, scope, "d-old").value();
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->account_revision, 3);
  EXPECT_EQ(rebound->local_revision, 2);
  EXPECT_EQ(rebound->updated_at, 500);
  EXPECT_EQ(column_of("d-old", "created_at"), "300");
}

TEST_F(CommunicationsDraftsStore, ReadsOnlyInsideTheScope) {
  ASSERT_TRUE(insert_draft(conn, scope, "d-1", snap, 100));
  EXPECT_TRUE(read_scope_draft(conn, scope, "d-1").value());
  // The origin is compared as plain text: a trailing slash alone makes it a different one.
  for (auto other : {DraftScope{"u2", scope.backend_origin, "ws-1", "mail-1", 3},
                     DraftScope{"u1", "https://api.example/", "ws-1", "mail-1", 3},
                     DraftScope{"u1", scope.backend_origin, "ws-1", "mail-2", 3}}) {
    const auto out = read_scope_draft(conn, other, "d-1");
    // A draft outside the scope is a successful read without a draft, just like an ID that does
    // not exist. An error is kept for storage trouble.
    ASSERT_TRUE(out) << out.error();
    EXPECT_FALSE(*out) << other.owner_id << other.backend_origin << other.account_id;
  }
  EXPECT_FALSE(read_scope_draft(conn, scope, "d-missing").value());
}

TEST_F(CommunicationsDraftsStore, UpdatesRaiseTheLocalRevisionAndPendingFreezesAndUnfreezes) {
  ASSERT_TRUE(insert_draft(conn, scope, "d-1", snap, 100));
  Snapshot edited = snap;
  edited.subject = "Edited";
  // A new draft starts at local revision 1; this edit makes it 2, freezing it makes it 3 and
  // unfreezing it makes it 4.
  ASSERT_TRUE(update_draft_snapshot(conn, "d-1", serialize_snapshot(edited).value(), 110));
  const auto text = serialize_frozen(frozen("r-1")).value();
  ASSERT_TRUE(set_draft_pending(conn, "d-1", text, 120));
  auto d = read_scope_draft(conn, scope, "d-1").value().value();
  EXPECT_EQ(d.local_revision, 3);
  // Freezing writes only the pending part, so the edited snapshot must come back unchanged.
  EXPECT_EQ(d.snapshot, edited);
  EXPECT_EQ(d.pending, frozen("r-1"));

  // Passing no text clears the pending state, and it raises the revision and the time like any
  // other update.
  ASSERT_TRUE(set_draft_pending(conn, "d-1", std::nullopt, 130));
  d = read_scope_draft(conn, scope, "d-1").value().value();
  EXPECT_EQ(d.local_revision, 4);
  EXPECT_EQ(d.updated_at, 130);
  EXPECT_EQ(d.pending, std::nullopt);

  ASSERT_TRUE(delete_draft(conn, "d-1"));
  EXPECT_FALSE(read_scope_draft(conn, scope, "d-1").value());
}

TEST_F(CommunicationsDraftsStore, TheWindowsRecordValue) {
  ASSERT_TRUE(insert_draft(conn, scope, "d-1", snap, 100));
  ASSERT_TRUE(set_draft_pending(conn, "d-1", serialize_frozen(frozen("r-1")).value(), 120));
  const auto list = list_scope_drafts_value(conn, scope, DraftRevisions::Current);
  ASSERT_TRUE(list) << list.error();
  // Asserted, since the next line indexes the first element.
  ASSERT_EQ(list->get().size(), 1u);
  const auto& d = list->get()[0];
  std::vector<std::string> keys;
  for (const auto& [k, _] : d.items()) keys.push_back(k);
  // The complete key set is compared, so adding, renaming or dropping a field of this value fails
  // here.
  EXPECT_EQ(keys, (std::vector<std::string>{"accountId", "accountRevision", "id", "localRevision", "pending",
                                            "snapshot", "updatedAt"}));
  EXPECT_EQ(d["pending"]["request"]["clientRequestId"], "r-1");
  // An unset optional appears as an explicit null and is not left out.
  EXPECT_EQ(d["snapshot"]["replySourceId"], nullptr);
  EXPECT_EQ(d["localRevision"], 2);
}

TEST_F(CommunicationsDraftsStore, StorageFailures) {
  // The revision check refuses the row and nothing is written.
  DraftScope zero = scope;
  // Revision 0 is refused when the row is stored, and the caller sees only the store's general
  // error.
  zero.account_revision = 0;
  const auto refused = insert_draft(conn, zero, "d-0", snap, 100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "mail_draft_storage_failed");
  // A row with revision 0 would differ from the scope's 3 and so show up under Other, which is why
  // that list is the one checked.
  EXPECT_TRUE(ids(DraftRevisions::Other).empty());

  // One broken frozen draft fails every list of its scope, and the pending
  // states of its account.
  ASSERT_TRUE(insert_draft(conn, scope, "d-1", snap, 100));
  ASSERT_TRUE(insert_draft(conn, scope, "d-2", snap, 100));
  // The text is valid JSON, but its request is a number and not an object, so it fails while being
  // decoded as a frozen draft and not while being parsed.
  exec("UPDATE communications_email_drafts SET pending_json = '{\"request\":1}' WHERE id = 'd-2'");
  for (auto which : {DraftRevisions::Current, DraftRevisions::Other}) {
    const auto list = list_scope_drafts(conn, scope, which);
    if (which == DraftRevisions::Current) {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error(), "mail_draft_storage_failed");
    } else {
      EXPECT_TRUE(list) << "the broken row is not of the other revisions";
    }
  }
  EXPECT_EQ(read_draft_pending_states(conn, "u1", scope.backend_origin, "mail-1").error(),
            "mail_draft_storage_failed");
  // A single read decodes only its own row, so the healthy neighbour stays readable while the list
  // fails.
  EXPECT_TRUE(read_scope_draft(conn, scope, "d-1").value());
  EXPECT_EQ(read_scope_draft(conn, scope, "d-2").error(), "mail_draft_storage_failed");

  // A snapshot that is not one, and a column of the wrong type.
  exec("UPDATE communications_email_drafts SET pending_json = NULL, snapshot_json = '[]' WHERE id = 'd-2'");
  // With the pending part cleared, the snapshot is the only thing left that can fail: an array is
  // valid JSON but not a snapshot.
  EXPECT_EQ(read_scope_draft(conn, scope, "d-2").error(), "mail_draft_storage_failed");
  exec("UPDATE communications_email_drafts SET snapshot_json = x'7b7d' WHERE id = 'd-1'");
  // The value written was a blob, which SQLite stores as such even in a text column, so the read
  // fails on the column's type.
  EXPECT_EQ(read_scope_draft(conn, scope, "d-1").error(), "mail_draft_storage_failed");
}

TEST_F(CommunicationsDraftsStore, PendingStatesCollapseSharedRequestIds) {
  ASSERT_TRUE(insert_draft(conn, scope, "d-1", snap, 100));
  ASSERT_TRUE(insert_draft(conn, scope, "d-2", snap, 100));
  ASSERT_TRUE(insert_draft(conn, scope, "d-3", snap, 100));
  ASSERT_TRUE(insert_draft(conn, scope, "d-4", snap, 100));
  ASSERT_TRUE(set_draft_pending(conn, "d-1", serialize_frozen(frozen("r-1")).value(), 110));
  ASSERT_TRUE(set_draft_pending(conn, "d-2", serialize_frozen(frozen("r-1")).value(), 110));
  ASSERT_TRUE(set_draft_pending(conn, "d-3", serialize_frozen(frozen("r-3")).value(), 110));
  const auto states = read_draft_pending_states(conn, "u1", scope.backend_origin, "mail-1");
  ASSERT_TRUE(states) << states.error();
  // Four drafts give two IDs: d-1 and d-2 share r-1, d-3 adds r-3, and d-4 has nothing pending.
  EXPECT_EQ(*states, (std::set<std::string>{"r-1", "r-3"}));
  EXPECT_TRUE(read_draft_pending_states(conn, "u1", scope.backend_origin, "mail-2").value().empty());

  // Deletes by owner alone, without origin or account, so the same query that found two IDs now
  // finds none.
  ASSERT_TRUE(delete_drafts_by_owner(conn, "u1"));
  EXPECT_TRUE(read_draft_pending_states(conn, "u1", scope.backend_origin, "mail-1").value().empty());
}

}  // namespace
}  // namespace tovemar::communications
