// The review, reminder and notification entries through tovemar-headless:
// argument forms and their errors, the answers' shapes, and the reminder
// thread that the host starts unless TOVEMAR_REMINDERS=0.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/answers.h"
#include "support/headless.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"

namespace tovemar::review {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;
using testing::TempDir;

// A test talks to one host process over its own home directory, so its commands see each other's
// writes but not those of other tests. The leading colons pick GoogleTest's namespace, since plain
// testing finds tovemar::testing here.
class ReviewHeadless : public ::testing::Test {
 protected:
  // The qualified call is needed because the member has the same name as the helper and would be
  // found first.
  json ok(const std::string& cmd, const json& args = json::object()) { return tovemar::testing::ok(host, cmd, args); }
  std::string error(const std::string& cmd, const json& args = json::object()) {
    return tovemar::testing::error(host, cmd, args);
  }
  static bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  // Declared before host, which takes its path, and therefore removed after the host object is
  // gone.
  TempDir home;
  HeadlessProcess host{home.path().string(), {{"TZ", "UTC"}}};
};

TEST_F(ReviewHeadless, ReminderSettingsEntries) {
  // The whole object is compared, so adding a setting or changing a default has to be reflected
  // here.
  const auto defaults = ok("reminders_get_settings");
  EXPECT_EQ(defaults, json::parse(R"({"remindersEnabled":true,"eodReminderEnabled":false,"eodTime":"17:00",)"
                                   R"("includeBlockedInReminders":false,"tasksAutoArchiveDays":14,)"
                                   R"("stuckDaysThreshold":7,"triageOnFirstOpenDaily":true,)"
                                   R"("dailyStartPromptEnabled":true})"));
  // An empty patch changes nothing and still answers with the full settings.
  EXPECT_EQ(ok("reminders_set_settings", {{"patch", json::object()}}), defaults);
  EXPECT_EQ(error("reminders_set_settings", {{"patch", {{"eodTime", "24:00"}}}}),
            "eodTime must be in HH:MM 24-hour format.");
  // Three lenient cases: a time without leading zeros is accepted and kept as written, 21 archive
  // days raise no error but leave 14 in place, and null leaves its setting as it was.
  const auto set = ok("reminders_set_settings",
                      {{"patch", {{"eodTime", "9:5"}, {"tasksAutoArchiveDays", 21}, {"remindersEnabled", nullptr}}}});
  EXPECT_EQ(set["eodTime"], "9:5");
  EXPECT_EQ(set["tasksAutoArchiveDays"], 14);
  EXPECT_EQ(set["remindersEnabled"], true);
  EXPECT_TRUE(contains(error("reminders_set_settings"), "patch"));
  EXPECT_TRUE(contains(error("reminders_set_settings", {{"patch", {{"stuckDaysThreshold", 2.5}}}}), "invalid type"));
  // An array is read as the fields in their order, so a single element is too short for the
  // settings patch.
  EXPECT_TRUE(contains(error("reminders_set_settings", {{"patch", json::array({true})}}), "invalid length 1"));
}

TEST_F(ReviewHeadless, ReviewEntries) {
  // Missing options, null, an empty object and a null member are equally acceptable and give the
  // full set of eight keys.
  for (const json& args : {json::object(), json{{"options", nullptr}}, json{{"options", json::object()}},
                           json{{"options", {{"markOpened", nullptr}}}}}) {
    const auto ctx = ok("review_get_context", args);
    EXPECT_EQ(ctx.size(), 8u) << args.dump();
  }
  // Options may also come as an array with one element per field, here exactly one for markOpened:
  // none is too few, two are too many, and [true] is accepted below.
  const auto line_error = error("review_get_context", {{"options", json::array()}});
  EXPECT_TRUE(contains(line_error, "struct ReviewContextOptions with 1 element")) << line_error;
  EXPECT_TRUE(contains(error("review_get_context", {{"options", json::array({true, false})}}),
                       "fewer elements in array"));
  EXPECT_EQ(ok("review_get_context", {{"options", json::array({true})}})["showBanner"], false);
  // This entry answers null, unlike the weekly and daily marks further down, which answer with an
  // ok object.
  EXPECT_TRUE(ok("review_mark_opened").is_null());

  EXPECT_TRUE(contains(error("review_get_workspace_snapshot"), "workspaceId"));
  // The snapshot options have two fields, so [14] is too short while [14, null] passes below with
  // the second one left unset.
  EXPECT_TRUE(contains(error("review_get_workspace_snapshot", {{"workspaceId", ""}, {"options", json::array({14})}}),
                       "struct ReviewWorkspaceSnapshotOptions with 2 elements"));
  // The seed has no name, and that is what gets reported rather than its unusable date.
  EXPECT_TRUE(contains(error("review_get_workspace_snapshot",
                             {{"workspaceId", ""},
                              {"options", {{"milestoneOverrides", {{{"id", "m"}, {"milestoneDate", "x"}}}}}}}),
                       "missing field `name`"));
  EXPECT_TRUE(contains(error("review_get_workspace_snapshot", {{"workspaceId", ""}, {"options", {{"timeRangeDays", 30.5}}}}),
                       "invalid type"));
  const auto snapshot = ok("review_get_workspace_snapshot", {{"workspaceId", ""}, {"options", json::array({14, nullptr})}});
  EXPECT_EQ(snapshot.size(), 31u);
  EXPECT_EQ(snapshot["workspaceId"], "default");
  // A window of 14 days gives five buckets; the snapshot tests get six for 30 days and seven for
  // 7.
  EXPECT_EQ(snapshot["completionSeries"].size(), 5u);
  // A map has to arrive as a JSON object even when it has no entries, so that clients can look up
  // keys.
  EXPECT_TRUE(snapshot["activeEpicChildCounts"].is_object());
  EXPECT_EQ(error("review_get_workspace_snapshot", {{"workspaceId", "ws-nope"}}), "workspace_access_denied");
  EXPECT_TRUE(ok("review_get_workspace_done_item_refs", {{"workspaceId", " "}}).is_array());

  EXPECT_EQ(ok("weekly_review_mark_done"), json({{"ok", true}}));
  // The mark made just before comes back as a JSON integer, not as text.
  EXPECT_TRUE(ok("weekly_review_get_context")["lastWeeklyReviewAt"].is_number_integer());
  EXPECT_EQ(ok("app_daily_start_mark_shown"), json({{"ok", true}}));
  const auto start = ok("app_daily_start_status");
  EXPECT_EQ(start["shownToday"], true);
  EXPECT_EQ(start["shouldShow"], false);
}

// Checks the raw line, because nlohmann::json sorts object keys when parsing and would hide the
// order that was sent.
TEST_F(ReviewHeadless, AnswersKeepTheirDeclaredKeyOrder) {
  host.send_line(R"({"id":"ctx","cmd":"review_get_context","args":{}})");
  std::optional<std::string> line;
  // Skips protocol lines that belong to something else. If the stream ends first, line is empty
  // and the assertion below fails instead of the loop running on.
  while ((line = host.read_protocol_line()) && !contains(*line, R"("id":"ctx")")) {
  }
  ASSERT_TRUE(line);
  // today has to follow the opening brace directly; in sorted order dailyNote would stand there.
  EXPECT_TRUE(contains(*line, R"("result":{"today":)")) << *line;
  EXPECT_TRUE(contains(*line, R"(,"dailyNote":)")) << *line;
  EXPECT_LT(line->find("\"pinnedNotes\""), line->find("\"showBanner\""));
}

TEST_F(ReviewHeadless, NotificationEntries) {
  EXPECT_EQ(ok("notifications_local_list", {{"workspaceId", "default"}}), json::array());
  // 20.0 is a whole number but a JSON float, so it is refused where an integer is required.
  EXPECT_TRUE(contains(error("notifications_local_list", {{"workspaceId", "default"}, {"limit", 20.0}}), "i64"));
  const json token = {{"scope", nullptr}, {"workspaceId", "default"}, {"transitionGeneration", 0}};
  EXPECT_EQ(ok("notifications_local_upsert", {{"operation", token}, {"items", json::array()}}), json({{"ok", true}}));
  // The leading space in the workspace id is deliberate: the item is stored under the trimmed id
  // and is found by listing "default".
  const json item = {{"id", "n1"},       {"workspaceId", " default"}, {"type", "upload"}, {"title", "File"},
                     {"body", "b"},      {"createdAt", 5}};
  ok("notifications_local_upsert", {{"operation", token}, {"items", {item}}});
  const auto list = ok("notifications_local_list", {{"workspaceId", "default"}, {"limit", nullptr}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["workspaceId"], "default");
  // Indexing a const nlohmann::json requires the key to exist, so unset fields have to be sent as
  // null and not left out.
  EXPECT_TRUE(list[0]["readAt"].is_null());
  EXPECT_TRUE(list[0]["entityType"].is_null());
  EXPECT_EQ(ok("notifications_local_mark_read", {{"id", "n1"}, {"readAt", 9}}), json({{"ok", true}}));
  EXPECT_EQ(ok("notifications_local_list", {{"workspaceId", "default"}})[0]["readAt"], 9);
  EXPECT_TRUE(contains(error("notifications_local_upsert", {{"operation", token}, {"items", {{{"id", "x"}}}}}),
                       "missing field `workspaceId`"));

  EXPECT_EQ(ok("desktop_notify", {{"title", ""}, {"body", ""}}), json({{"ok", true}}));
  // An empty body is accepted above, but leaving out the key is an error that names both the
  // argument and the command.
  EXPECT_EQ(error("desktop_notify", {{"title", "t"}}),
            "invalid args `body` for command `desktop_notify`: command desktop_notify missing required key body");
}

// The host's own reminder thread: on unless TOVEMAR_REMINDERS=0. Its first
// checkpoint creates today's review row before the host quits.
TEST(ReviewHeadlessThread, HostRunsTheReminderThreadUnlessTurnedOff) {
  for (const bool on : {true, false}) {
    // A fresh home for both runs keeps the row made in the first from being counted in the second.
    TempDir home;
    {
      HeadlessProcess host(home.path().string(), {{"TZ", "UTC"}, {"TOVEMAR_REMINDERS", on ? "1" : "0"}});
      // Waiting for one answer shows that the host is up before its input is closed, which makes
      // it quit. The command is unrelated to reviews.
      EXPECT_EQ(host.call("hotkey_status")["ok"], true);
      host.close_input();
      EXPECT_EQ(host.wait_exit(), 0);
    }
    // Opened after the inner block, so the host has exited and its writes are finished.
    auto conn = testing::open_test_db(home / ".local/share/cloud.oderin.tovemar/tovemar.sqlite3");
    // The run with the thread off goes through the same steps and ends with no row, so the row in
    // the other run comes from the thread.
    EXPECT_EQ(testing::query_int(conn, "SELECT COUNT(*) FROM daily_state"), on ? 1 : 0) << on;
  }
}

}  // namespace
}  // namespace tovemar::review
