// The reset drain (runs until the outbox is empty, stops on no progress or
// another outcome) and the safe outbox summary file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/loopback_server.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"
#include "sync/outbox_export.h"
#include "sync/sync_cycle.h"
#include "sync/sync_fixture.h"
#include "workspace_access/operation_token.h"

namespace tovemar::sync {
namespace {

using nlohmann::json;
using testing::exec_sql;
using testing::FakeReply;
using testing::FakeSyncBackend;
using testing::kSyncWsA;
using testing::kSyncWsB;
using testing::uuid_n;

// Every call to drain() captures a new token for workspace A, so the run starts from the state as
// it stands at that moment. The stale-token case has to keep an older token and call
// sync_reset_drain itself.
class SyncDrain : public testing::SyncFixture {
 protected:
  state::NativeWorkspaceOperationToken token() {
    return workspace_access::workspace_access_capture_operation(runtime, *state, std::string(kSyncWsA)).value();
  }
  Result<Unit> drain(std::optional<std::string> backend_url = std::nullopt) {
    return sync_reset_drain(runtime, *state, kSyncWsA, backend_url, token());
  }
};

TEST_F(SyncDrain, EmptiesTheOutboxOverSeveralRuns) {
  EXPECT_TRUE(drain()) << "an empty outbox needs no run";
  EXPECT_TRUE(backend.requests().empty());
  // 30 rows are more than one push carries: the first request takes 25 and the second the
  // remaining 5, hence exactly two requests below.
  for (int i = 1; i <= 30; ++i) enqueue(uuid_n(i), "task", "create", uuid_n(100 + i), "{}", i);
  const auto done = drain();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);
  ASSERT_EQ(backend.requests().size(), 2u);
  EXPECT_EQ(backend.requests()[0]["push"]["mutations"].size(), 25u);
}

// A rejected row stays in the table, yet the drain reports success. What has to run out is the
// work still to be sent, not the rows themselves.
TEST_F(SyncDrain, RejectedRowsCountAsProgress) {
  enqueue(uuid_n(1));
  // The reply is built from the request because the result must name the same mutationId that was
  // pushed.
  backend.push_reply([](const json& request) {
    return FakeReply{200,
                     FakeSyncBackend::answer(json::array({{{"mutationId", request["push"]["mutations"][0]["mutationId"]},
                                                           {"status", "rejected"}}})),
                     {}};
  });
  EXPECT_TRUE(drain());
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE status = 'rejected'"), 1);
}

// One row serves all the steps. Each stop must leave it pending for the next step, which the final
// count confirms.
TEST_F(SyncDrain, StopsWhereItCannotGoOn) {
  enqueue(uuid_n(1));
  // A 200 with an empty result list settles nothing, so the row would be sent again without end if
  // the drain did not stop here.
  backend.push_reply(FakeReply{200, FakeSyncBackend::answer(json::array()), {}});
  EXPECT_EQ(drain().error(), "Reset drain made no progress. Retry recovery after resolving the sync error.");

  const auto offline = drain("http://127.0.0.1:" + std::to_string(testing::closed_port()));
  ASSERT_FALSE(offline);
  // Only the prefix is compared, since the rest of the message depends on how the connection
  // failed.
  EXPECT_TRUE(offline.error().starts_with("Sync request failed")) << offline.error();

  backend.push_reply(FakeReply{429, "", {}});
  EXPECT_EQ(drain().error(), "Sync rate limited.");

  runtime.exit_requested = true;
  EXPECT_EQ(drain().error(), "Reset recovery stopped while closing the app.");
  // The flag must be cleared, or the next drain could stop for closing instead of for the changed
  // workspace.
  runtime.exit_requested = false;

  // The token has to be captured before the active workspace changes; one taken afterwards would
  // not be stale.
  const auto stale = token();
  set_setting("active_workspace_id", kSyncWsB);
  catalog(kSyncWsB);
  EXPECT_EQ(sync_reset_drain(runtime, *state, kSyncWsA, std::nullopt, stale).error(),
            "Workspace or account changed, or sync was disabled during reset recovery.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE status = 'pending'"), 1);
}

class SyncExport : public testing::SyncFixture {};

TEST_F(SyncExport, WritesCountsOnlyAndReplacesInPlace) {
  // One row per status gives a total of 7, which is active 2 + cleanup 2 + terminal 3. The
  // conflict and rejected counts repeat rows already in those groups, so they must not be added
  // again.
  const char* statuses[] = {"pending", "sent", "acked", "duplicate", "rejected", "conflict", "queued"};
  int n = 0;
  for (const char* s : statuses) plant_row(uuid_n(++n), kSyncWsA, s);
  // This marker text lets the search below notice an error message leaking into the file.
  exec_sql(conn, "UPDATE outbox SET last_error = 'secret reason'");
  const auto target = dir / "new folder" / "summary.json";
  // The spaces around the workspace and the path must be trimmed, and the missing folder created;
  // file_path returns the trimmed path.
  const auto result = sync_outbox_export(*state, std::string(" ") + kSyncWsA, "  " + target.string() + " ");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->file_path, target.string());
  EXPECT_EQ(result->exported_count, 7);
  const std::string text = testing::read_file(target);
  const auto doc = json::parse(text);
  EXPECT_EQ(doc["schemaVersion"], 2);
  EXPECT_EQ(doc["kind"], "sync_outbox_safe_summary");
  EXPECT_EQ(doc["counts"], json::parse(R"({"waitingToSyncCount":1,"inFlightCount":1,"activeCount":2,
      "completedCleanupCount":2,"terminalOrIntegrityCount":3,"conflictCount":1,"rejectedCount":1,"totalCount":7})"));
  // Key order and indentation are checked on the raw text, because parsing discards both.
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 2,\n  \"exportedAt\": \"")) << text;
  EXPECT_EQ(text.back(), '}');
  for (const std::string& secret : {uuid_n(1), std::string(kSyncWsA), std::string("secret reason"),
                                   std::string("device-1"), std::string("title")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }

  // A second export replaces the file; no temporary file is left beside it.
  exec_sql(conn, "DELETE FROM outbox");
  EXPECT_EQ(sync_outbox_export(*state, kSyncWsA, target.string()).value().exported_count, 0);
  EXPECT_EQ(json::parse(testing::read_file(target))["counts"]["totalCount"], 0);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()), {}), 1);

  // A blank workspace counts "default"; a file in the way of the folder fails.
  plant_row(uuid_n(9), "default", "pending");
  EXPECT_EQ(sync_outbox_export(*state, "  ", target.string()).value().exported_count, 1);
  // The target is a regular file by now, so it cannot serve as the parent folder.
  const auto blocked = sync_outbox_export(*state, kSyncWsA, (target / "x.json").string());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Outbox export directory create failed: ")) << blocked.error();
}

// A path holding a NUL would be cut short at it by the system: it is refused
// with the write error and nothing is created or replaced.
TEST_F(SyncExport, PathsWithANulAreRefused) {
  // The count constructor is needed: a "\0" literal converted to a string would end at the NUL and
  // be empty.
  const std::string nul(1, '\0');
  const auto victim = dir / "victim.txt";
  testing::write_file(victim, "keep");
  // A known mode lets the check after the loop notice a refused export that still changed the
  // permissions.
  std::filesystem::permissions(victim, std::filesystem::perms(0644));
  // The NUL sits in the file name, in a folder name, alone, and at the very end. Cut short, the
  // first would hit the victim file and the second would create "sub".
  const std::string cases[] = {
      victim.string() + nul + ".json",
      (dir / "sub").string() + nul + "folder/x.json",
      nul,
      "x.json" + nul,
  };
  for (const auto& dest : cases) {
    const auto r = sync_outbox_export(*state, kSyncWsA, dest);
    // On success the written path becomes the compared text, so a failing case shows where the
    // file went.
    EXPECT_EQ(r ? "ok: " + r->file_path : r.error(), "Outbox export write failed: Invalid argument");
  }
  EXPECT_EQ(testing::read_file(victim), "keep");
  EXPECT_EQ(std::filesystem::status(victim).permissions(), std::filesystem::perms(0644));
  EXPECT_FALSE(std::filesystem::exists(dir / "sub"));
  EXPECT_FALSE(std::filesystem::exists("x.json"));
}

TEST_F(SyncExport, DefaultFolderAndName) {
  testing::TempDir home;
  std::filesystem::create_directories(home / "Documents");
  const char* old_home = std::getenv("HOME");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved_home = old_home ? old_home : "";
  setenv("HOME", home.path().c_str(), 1);
  // Both variables are cleared so that the result depends on the temporary home alone.
  unsetenv("XDG_DOWNLOAD_DIR");
  unsetenv("XDG_DOCUMENTS_DIR");
  EXPECT_EQ(default_export_folder("/app"), home / "Documents");
  std::filesystem::create_directories(home / "Dl");
  testing::write_file(home / ".config/user-dirs.dirs", "# x\nXDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n");
  // Documents still exists, so this also shows that the configured download folder comes first,
  // with $HOME expanded.
  EXPECT_EQ(default_export_folder("/app"), home / "Dl");
  const auto written = sync_outbox_export(*state, kSyncWsA, std::nullopt).value();
  const std::string name = std::filesystem::path(written.file_path).filename().string();
  EXPECT_TRUE(name.starts_with("tovemar-sync-outbox-safe-")) << name;
  // The timestamp varies between runs, so only the length is compared: 25 characters of prefix, 15
  // of date and time, 5 of extension.
  EXPECT_EQ(name.size(), std::string("tovemar-sync-outbox-safe-20260101-000000.json").size()) << name;
  EXPECT_EQ(std::filesystem::path(written.file_path).parent_path(), home / "Dl");
  std::filesystem::remove_all(home / "Dl");
  std::filesystem::remove_all(home / "Documents");
  // The config file still names Dl, but a folder that no longer exists is passed over, which
  // leaves the fallback argument.
  EXPECT_EQ(default_export_folder("/app"), "/app");
  setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace tovemar::sync
