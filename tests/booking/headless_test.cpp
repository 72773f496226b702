// The booking mirror through tovemar-headless: a bootstrap page carrying the
// six booking arrays (object and array forms, optional keys absent and null,
// instants as numbers and as text) read back by the six commands as exact
// answer lines, and the entries' argument errors. Killed bootstraps of the
// booking rows are a case of the sync area's killed-bootstrap table.
#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db_test_support.h"
#include "support/answers.h"
#include "support/headless.h"
#include "support/signed_in_host.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"
#include "sync/fake_bootstrap_backend.h"

namespace tovemar::booking {
namespace {

using nlohmann::json;
using testing::FakeBootstrapBackend;
using testing::FakeReply;
using testing::HeadlessProcess;
using testing::ok;
using testing::TempDir;

// The workspace that start(true) activates and that each record of the page carries.
constexpr const char* kWs = testing::kServerWorkspace;

// Each test starts its own host process and talks to it in JSON lines. The fake backend is a
// member of the fixture, so it outlives the host, which is a local of the test body.
class BookingHeadless : public ::testing::Test, protected testing::SignedInHome {
 protected:
  // "abc" signed in on its own database with kWs accessible and active.
  std::unique_ptr<HeadlessProcess> start(bool prepare) {
    // The base must be named: this start(bool) hides the one of SignedInHome, and an unqualified
    // start() would not compile.
    auto host = SignedInHome::start();
    // Tests of argument errors and of the blank workspace pass false, since they need no server
    // workspace.
    if (prepare) activate_server_workspace(*host);
    return host;
  }
  // The answer line of a call exactly as the host wrote it.
  static std::string line_of(HeadlessProcess& host, const std::string& cmd, const json& args) {
    // The counter is shared by all calls, so each request in the process has its own id and the
    // answer to an earlier call cannot be taken for this one.
    static int n = 0;
    const std::string id = "raw-" + std::to_string(++n);
    host.send_line(json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    // Lines that do not begin with this id are skipped. If the host stops giving lines, the loop
    // ends and the marker text below is returned, which then fails the caller's comparison.
    while (auto line = host.read_protocol_line()) {
      // The closing quote is part of the prefix, so raw-1 does not match an answer to raw-10. The
      // match also relies on "id" being the first key of the answer line.
      if (line->starts_with("{\"id\":\"" + id + "\"")) return *line;
    }
    return "<no answer>";
  }
  std::string text(const std::string& sql) { return testing::query_text(user_db(), sql).value_or("<null>"); }

  FakeBootstrapBackend pages;
};

// Adds the workspace to a record in object form. The records in array form write it themselves, as
// their second value.
json ws_row(json fields) {
  fields["workspaceId"] = kWs;
  return fields;
}

// Sends one page through sync_bootstrap_run and reads the stored rows back with the six commands.
// The input mixes forms on purpose, while the expected lines have only one form, so each
// difference between them is a conversion made on the way.
TEST_F(BookingHeadless, ABootstrappedMirrorReadsBackThroughTheSixCommands) {
  auto host = start(true);
  const std::string ws = kWs;
  // nlohmann turns a brace list into an object only if each element is a pair that starts with a
  // string. The outer list is therefore an object, while {ws_row(...)} is an array with one record
  // in it. The positional records use json::array to make their form plain.
  const json snapshot = {
      {"bookingSettings",
       {ws_row({{"displayName", "Book"}, {"cancellationPolicy", {{"mode", "FLEXIBLE"}}},
                {"createdAt", 1700000000123LL}, {"updatedAt", "2023-11-14T22:13:21Z"}, {"serverVersion", 3}})}},
      {"bookingQuestions",
       {json::array({"q1", ws, "Name", nullptr, "SHORT_TEXT", true, false, 2, "u", nullptr,
                     "2024-01-01T00:00:00+01:00", 0, nullptr, 1})}},
      {"bookingLinks",
       {ws_row({{"id", "l1"}, {"publicId", "pub"}, {"title", "Intro"}, {"durationMinutes", 45},
                {"status", "PUBLISHED"}, {"timezone", "Europe/Stockholm"}, {"createdByUserId", "u"},
                {"createdAt", 1000}, {"updatedAt", 2000}, {"publishedAt", "1970-01-01T00:00:01.5Z"},
                {"serverVersion", 4}}),
        ws_row({{"id", "l2"}, {"publicId", "gone"}, {"title", "Old"}, {"description", nullptr},
                {"durationMinutes", 15}, {"status", "DISABLED"}, {"timezone", "UTC"}, {"createdByUserId", "u"},
                {"createdAt", 1}, {"updatedAt", 1}, {"deletedAt", 5}, {"serverVersion", 1}})}},
      {"bookingAvailabilitySlots",
       {json::array({"s1", ws, "l1", "u", "ACTIVE", "WEEKLY", "UTC", nullptr, nullptr, 3, "09:00", "10:00",
                     "2024-01-01", nullptr, 0, 0, nullptr, 2})}},
      {"confirmedBookings",
       {ws_row({{"id", "b1"}, {"bookingLinkId", "l1"}, {"availabilitySlotId", "s1"}, {"publicId", "bp1"},
                {"status", "CONFIRMED"}, {"startsAt", 1700000000123LL}, {"endsAt", "2023-11-14T23:13:20.123Z"},
                {"timezone", "UTC"}, {"customer", {{"name", "Ann"}, {"email", "Ann@X.se"}, {"phone", ""}, {"company", "Co"}}},
                {"customerEmailNormalized", "ann@x.se"}, {"bookingLinkTitleSnapshot", "Intro"},
                {"bookingLinkDurationMinutesSnapshot", 45}, {"slotCreatedByUserId", nullptr},
                {"linkCreatedByUserId", "u"}, {"createdAt", 0}, {"updatedAt", 0}, {"serverVersion", 6}}),
        json::array({"b2", ws, "l1", "s1", "bp2", "CANCELLED", 1700000000123LL, 1700000000124LL, "UTC",
                     json::array({"Bo", "bo@x.se", "1", ""}), "bo@x.se", "Intro", 45, "u", "u", 0, 0,
                     "1970-01-01T00:00:00.001Z", nullptr, 7})}},
      {"bookingAnswers",
       {ws_row({{"id", "a1"}, {"bookingId", "b1"}, {"questionLabelSnapshot", "Name"},
                {"questionTypeSnapshot", "SHORT_TEXT"}, {"requiredSnapshot", true}, {"answerText", "Ann"},
                {"orderIndexSnapshot", 0}, {"createdAt", 5}, {"serverVersion", 1}})}},
  };
  // The reply has to be queued before the run, because the host fetches the page from
  // pages.origin() during that call.
  pages.push_reply(FakeReply{200, FakeBootstrapBackend::page(kWs, "c1", snapshot), {}});
  const json r = ok(*host, "sync_bootstrap_run", {{"backendUrl", pages.origin()}, {"force", false}});
  ASSERT_EQ(r["status"], "ok") << r.dump();
  // Six counts in one vector, so a failure shows them all together. bookingLinks counts 2 because
  // the deleted l2 is imported as well, though the list further down returns only l1.
  const json counts = r["importedCounts"];
  EXPECT_EQ((std::vector<int>{counts["bookingSettings"], counts["bookingQuestions"], counts["bookingLinks"],
                              counts["bookingAvailabilitySlots"], counts["confirmedBookings"], counts["bookingAnswers"]}),
            (std::vector<int>{1, 1, 2, 1, 2, 1}));

  const json args = {{"workspaceId", ws}};
  // Compares the raw answer line, as a parsed one would lose the key order. The lambda returns
  // nothing because ASSERT_NE needs that, and a failed ASSERT leaves the lambda only: the commands
  // after it are still checked.
  auto expect_line = [&](const std::string& cmd, const json& a, const std::string& result) {
    const std::string line = line_of(*host, cmd, a);
    EXPECT_TRUE(line.starts_with("{\"id\":\"raw-")) << line;
    const auto at = line.find(",\"ok\":true,\"result\":");
    ASSERT_NE(at, std::string::npos) << cmd << " -> " << line;
    // 20 is the length of the marker ,"ok":true,"result": searched for above. The added "}" closes
    // the answer, so the check also proves that nothing follows the result.
    EXPECT_EQ(line.substr(at + 20), result + "}") << cmd;
  };
  // createdAt arrived as a number and updatedAt as text without a fraction. Both come back in the
  // same form, the second with .000 added.
  expect_line("workspace_booking_settings_get", args,
              R"({"workspaceId":")" + ws + R"(","displayName":"Book","cancellationPolicy":{"mode":"FLEXIBLE"},)"
              R"("createdAt":"2023-11-14T22:13:20.123Z","updatedAt":"2023-11-14T22:13:21.000Z","serverVersion":3})");
  // Midnight at +01:00 on 1 January is 23:00 UTC on 31 December, so the offset is applied and not
  // just dropped. The value 0 gives the start of 1970.
  expect_line("workspace_booking_questions_list", args,
              R"([{"id":"q1","workspaceId":")" + ws + R"(","label":"Name","description":null,"type":"SHORT_TEXT",)"
              R"("required":true,"active":false,"orderIndex":2,"createdByUserId":"u","updatedByUserId":null,)"
              R"("createdAt":"2023-12-31T23:00:00.000Z","updatedAt":"1970-01-01T00:00:00.000Z","deletedAt":null,)"
              R"("serverVersion":1}])");
  // l2 was sent with deletedAt 5 and is left out. For l1 the fraction .5 becomes .500, and the
  // keys that were absent from its object, such as description and disabledAt, are written as
  // null.
  expect_line("workspace_booking_links_list", args,
              R"([{"id":"l1","workspaceId":")" + ws + R"(","publicId":"pub","title":"Intro","description":null,)"
              R"("durationMinutes":45,"status":"PUBLISHED","timezone":"Europe/Stockholm","createdByUserId":"u",)"
              R"("createdAt":"1970-01-01T00:00:01.000Z","updatedAt":"1970-01-01T00:00:02.000Z",)"
              R"("publishedAt":"1970-01-01T00:00:01.500Z","disabledAt":null,"deletedAt":null,"serverVersion":4}])");
  // The slot was sent as 18 values, without the last one for the shared calendar, and reads as
  // shown.
  expect_line("workspace_booking_availability_slots_list", args,
              R"([{"id":"s1","workspaceId":")" + ws + R"(","bookingLinkId":"l1","createdByUserId":"u",)"
              R"("status":"ACTIVE","recurrenceKind":"WEEKLY","timezone":"UTC","startsAt":null,"endsAt":null,)"
              R"("weekday":3,"localStartTime":"09:00","localEndTime":"10:00","recurrenceStartsOn":"2024-01-01",)"
              R"("recurrenceEndsOn":null,"createdAt":"1970-01-01T00:00:00.000Z",)"
              R"("updatedAt":"1970-01-01T00:00:00.000Z","deletedAt":null,"serverVersion":2,)"
              R"("showInSharedCalendar":true}])");
  // The customer's e-mail keeps its capitals while the normalized one is a separate value. The
  // missing cancelledAt and deletedAt read as null, and so does the slotCreatedByUserId that was
  // sent as null.
  const std::string b1 =
      R"({"id":"b1","workspaceId":")" + ws + R"(","bookingLinkId":"l1","availabilitySlotId":"s1","publicId":"bp1",)"
      R"("status":"CONFIRMED","startsAt":"2023-11-14T22:13:20.123Z","endsAt":"2023-11-14T23:13:20.123Z",)"
      R"("timezone":"UTC","customer":{"name":"Ann","email":"Ann@X.se","phone":"","company":"Co"},)"
      R"("customerEmailNormalized":"ann@x.se","bookingLinkTitleSnapshot":"Intro",)"
      R"("bookingLinkDurationMinutesSnapshot":45,"slotCreatedByUserId":null,"linkCreatedByUserId":"u",)"
      R"("createdAt":"1970-01-01T00:00:00.000Z","updatedAt":"1970-01-01T00:00:00.000Z","cancelledAt":null,)"
      R"("deletedAt":null,"serverVersion":6})";
  // Sent as an array with the customer as an inner array of four values, and written back with the
  // same keys as b1. Its end is one millisecond after its start, which would be lost if instants
  // were cut to seconds.
  const std::string b2 =
      R"({"id":"b2","workspaceId":")" + ws + R"(","bookingLinkId":"l1","availabilitySlotId":"s1","publicId":"bp2",)"
      R"("status":"CANCELLED","startsAt":"2023-11-14T22:13:20.123Z","endsAt":"2023-11-14T22:13:20.124Z",)"
      R"("timezone":"UTC","customer":{"name":"Bo","email":"bo@x.se","phone":"1","company":""},)"
      R"("customerEmailNormalized":"bo@x.se","bookingLinkTitleSnapshot":"Intro",)"
      R"("bookingLinkDurationMinutesSnapshot":45,"slotCreatedByUserId":"u","linkCreatedByUserId":"u",)"
      R"("createdAt":"1970-01-01T00:00:00.000Z","updatedAt":"1970-01-01T00:00:00.000Z",)"
      R"("cancelledAt":"1970-01-01T00:00:00.001Z","deletedAt":null,"serverVersion":7})";
  // Both bookings start at the same instant, so the id puts b1 first. The cancelled b2 is listed
  // as well.
  expect_line("workspace_confirmed_bookings_list", args, "[" + b1 + "," + b2 + "]");
  // The answer was sent without questionId, which is written as null.
  expect_line("workspace_confirmed_booking_detail", {{"workspaceId", ws}, {"bookingId", "b1"}},
              R"({"booking":)" + b1 + R"(,"answers":[{"id":"a1","workspaceId":")" + ws +
                  R"(","bookingId":"b1","questionId":null,"questionLabelSnapshot":"Name",)"
                  R"("questionTypeSnapshot":"SHORT_TEXT","requiredSnapshot":true,"answerText":"Ann",)"
                  R"("orderIndexSnapshot":0,"createdAt":"1970-01-01T00:00:00.005Z","serverVersion":1}]})");
  // The only answer belongs to b1, so b2 gets an empty array.
  expect_line("workspace_confirmed_booking_detail", {{"bookingId", "b2"}, {"workspaceId", ws}},
              R"({"booking":)" + b2 + R"(,"answers":[]})");
  // The local workspace has no settings.
  expect_line("workspace_booking_settings_get", {{"workspaceId", " "}}, "null");

  // The whole answer is compared, so a key beyond id, ok and error would fail. The id is copied
  // from the answer itself, since its value is not what is tested here.
  const json gone = host->call("workspace_confirmed_booking_detail", {{"workspaceId", ws}, {"bookingId", "b3"}});
  EXPECT_EQ(gone, (json{{"id", gone["id"]}, {"ok", false}, {"error", "bookings.error.notFound"}}));
  // This workspace was not given to the account, so the guard refuses it instead of answering an
  // empty list.
  const json denied = host->call("workspace_booking_links_list", {{"workspaceId", "7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6"}});
  EXPECT_EQ(denied["error"], "workspace_access_denied");
}

// Checks the text of argument errors: a key that is missing, a value of the wrong type, and which
// of two keys is reported first. The workspace is not activated, as these errors do not depend on
// it.
TEST_F(BookingHeadless, ArgumentsAreReadInOrder) {
  auto host = start(false);
  struct Case {
    const char* cmd;
    // Cases without arguments use json::object(), because a bare {} here would make a null value
    // and not an empty object.
    json args;
    std::string error;
  };
  // The errors share the prefix that names the key and the command; what follows tells a missing
  // key from a wrong type. A null counts as a wrong type and not as missing. An empty workspaceId
  // is accepted, which is how the last case gets as far as bookingId.
  const Case cases[] = {
      {"workspace_booking_settings_get", json::object(),
       "invalid args `workspaceId` for command `workspace_booking_settings_get`: command "
       "workspace_booking_settings_get missing required key workspaceId"},
      {"workspace_booking_links_list", {{"workspaceId", 5}},
       "invalid args `workspaceId` for command `workspace_booking_links_list`: invalid type: integer `5`, expected a "
       "string"},
      {"workspace_booking_questions_list", {{"workspaceId", nullptr}},
       "invalid args `workspaceId` for command `workspace_booking_questions_list`: invalid type: null, expected a "
       "string"},
      {"workspace_booking_availability_slots_list", {{"bookingId", "b"}},
       "invalid args `workspaceId` for command `workspace_booking_availability_slots_list`: command "
       "workspace_booking_availability_slots_list missing required key workspaceId"},
      {"workspace_confirmed_bookings_list", json::object(),
       "invalid args `workspaceId` for command `workspace_confirmed_bookings_list`: command "
       "workspace_confirmed_bookings_list missing required key workspaceId"},
      // `workspaceId` is read before `bookingId`.
      {"workspace_confirmed_booking_detail", json::object(),
       "invalid args `workspaceId` for command `workspace_confirmed_booking_detail`: command "
       "workspace_confirmed_booking_detail missing required key workspaceId"},
      {"workspace_confirmed_booking_detail", {{"workspaceId", ""}},
       "invalid args `bookingId` for command `workspace_confirmed_booking_detail`: command "
       "workspace_confirmed_booking_detail missing required key bookingId"},
  };
  for (const auto& c : cases) {
    // One host serves all cases, so a refused call must also leave it able to answer the next one.
    const json a = host->call(c.cmd, c.args);
    EXPECT_EQ(a["ok"], false) << c.cmd;
    EXPECT_EQ(a["error"], c.error) << c.cmd;
  }
  // Blank is the local workspace: empty lists, and nothing found.
  EXPECT_EQ(ok(*host, "workspace_booking_links_list", {{"workspaceId", ""}}), json::array());
  // Both arguments are present here, so the call passes the argument checks and fails in the
  // lookup, with a plain error key and no "invalid args" text.
  EXPECT_EQ(host->call("workspace_confirmed_booking_detail", {{"workspaceId", ""}, {"bookingId", "b"}})["error"],
            "bookings.error.notFound");
}

}  // namespace
}  // namespace tovemar::booking
