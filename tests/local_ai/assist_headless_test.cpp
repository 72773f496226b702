// The assistance commands through tovemar-headless against the fake runtime:
// the prompt the model receives and the answer record byte for byte.
#include <gtest/gtest.h>

#include <regex>

#include "local_ai_fixture.h"
#include "support/headless.h"
#include "support/temp_dir.h"

namespace tovemar::local_ai {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;
using testing::TempDir;
using namespace testing::local_ai_support;

struct ReadyHost {
  TempDir home;
  ProgramDir resources;
  fs::path program = install_fake_runtime(resources.path());
  fs::path config = home.path() / "fake.json";
  fs::path log = home.path() / "fake.log";
  int port = free_port();
  std::unique_ptr<HeadlessProcess> host;

  // Local AI set up to ready on the standard tier.
  ReadyHost() {
    configure(json{{"pullLines", json::array({{{"line", R"({"status":"success"})"}}})}});
    host = std::make_unique<HeadlessProcess>(home.path().string(),
                                             std::map<std::string, std::string>{
                                                 {"TOVEMAR_RESOURCE_DIR", resources.path().string()},
                                                 {"TOVEMAR_LOCAL_AI_PORT", std::to_string(port)},
                                                 {"TOVEMAR_FAKE_RUNTIME_CONFIG", config.string()},
                                                 {"TOVEMAR_FAKE_RUNTIME_LOG", log.string()}});
    EXPECT_EQ(host->call("local_ai_preferences_set", {{"patch", {{"providerMode", "local"}}}})["ok"], true);
    EXPECT_EQ(host->call("local_ai_setup_start", {{"input", nullptr}})["ok"], true);
    for (int i = 0; i < 400; ++i) {
      if (host->call("local_ai_state_get")["result"]["runtimeStatus"] == "ready") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "setup never became ready";
  }
  void configure(const json& c) { testing::write_file(config, c.dump()); }
  // The last prompt the fake runtime received.
  json last_generate() const {
    const std::string text = testing::read_file(log);
    const auto at = text.rfind("POST /api/generate ");
    return json::parse(text.substr(at + 19, text.find('\n', at) - at - 19));
  }
  // The answer line of a call exactly as the host wrote it.
  std::string raw_call(int id, const std::string& cmd, const json& args) {
    host->send_line(json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    for (int i = 0; i < 100; ++i) {
      const auto line = host->read_protocol_line();
      if (!line) break;
      if (line->starts_with(prefix)) return *line;
    }
    return {};
  }
};

// Random ids replaced by a fixed text.
std::string without_uuids(const std::string& text) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_replace(text, uuid, "UUID");
}

TEST(LocalAiAssistHeadless, NoteReview) {
  ReadyHost h;
  h.configure({{"generateBody", R"({"response":"  Looks fine.  "})"}});
  const json input = {{"workspaceId", " ws-1 "},
                      {"bodyMd", "  Call the vendor. Send the report!  Book a room? Tidy up.  "},
                      {"labels", {"", "b"}},
                      {"uiLocale", nullptr}};
  const auto line = h.raw_call(7, "local_ai_note_review", {{"input", input}});
  const std::string suggestion_tail =
      R"(","summary":"Suggested locally from this note draft.","actionType":"create_task",)"
      R"("allowedActionTypes":["create_task","create_todo"],"payload":{"description":")";
  const auto suggestion = [&](const std::string& s) {
    return R"({"suggestionId":"local-note-review-UUID","sourceToolKey":"workspace-ai-note-review","workspaceId":"ws-1","title":")" +
           s + suggestion_tail + s + R"(","priority":"medium","title":")" + s + R"(","visibility":"private"}})";
  };
  EXPECT_EQ(without_uuids(line), R"({"id":7,"ok":true,"result":{"answer":"Looks fine.","sources":[],"suggestions":[)" +
                                     suggestion("Call the vendor") + "," + suggestion("Send the report") + "," +
                                     suggestion("Book a room") +
                                     R"(],"meta":{"provider":"local","model":"Gemma 4 E4B","requestId":"review_note_draft-UUID","action":"review_note_draft"}}})");
  const auto sent = h.last_generate();
  EXPECT_EQ(sent["prompt"],
            "Review this note draft for Tovemar. Title: \nLabels: , b\nBody:\nCall the vendor. Send the report!  Book a "
            "room? Tidy up.\nGive a concise review with likely follow-ups. Do not claim to create anything "
            "automatically.");
  EXPECT_EQ(sent["options"], json::parse(R"({"num_predict":640,"temperature":0.15})"));

  // Argument faults come before any generation; a generation error is passed on unchanged.
  EXPECT_EQ(h.host->call("local_ai_note_review")["error"],
            "invalid args `input` for command `local_ai_note_review`: command local_ai_note_review missing required "
            "key input");
  EXPECT_EQ(h.host->call("local_ai_note_review", {{"input", nullptr}})["error"],
            "invalid args `input` for command `local_ai_note_review`: invalid type: null, expected struct "
            "LocalAiNoteReviewInput");
  EXPECT_EQ(h.host->call("local_ai_note_review", {{"input", {"w", nullptr, "b"}}})["error"],
            "invalid args `input` for command `local_ai_note_review`: invalid length 3, expected struct "
            "LocalAiNoteReviewInput with 5 elements");
  h.configure({{"generateBody", R"({"done_reason":"length"})"}});
  const auto failed = h.host->call("local_ai_note_review", {{"input", {"w", nullptr, "b.", nullptr, nullptr}}});
  EXPECT_EQ(failed["error"],
            "Local AI started an answer but the installed model tier ran out of output room. Try a shorter request or "
            "a higher Local AI tier.");
  h.host->close_input();
  EXPECT_EQ(h.host->wait_exit(), 0);
}

TEST(LocalAiAssistHeadless, EmailAndCalendarAnalyses) {
  ReadyHost h;
  const std::string answer(500, 'a');
  h.configure({{"generateBody", json{{"response", answer}}.dump()}});
  const std::string subject(70, 's');
  const json mail = {subject, "Ann", "ann@x.se", "me", "2026-01-01", "First point. Second!\r\nThird? Fourth", "  be kind "};

  // Each action fills only its own members; the rest are null.
  const auto summarize = h.raw_call(1, "local_ai_communications_email_analyze",
                                    {{"input", {{"workspaceId", ""}, {"action", "summarize"}, {"input", mail}}}});
  const std::string cut = std::string(417, 'a') + "...";
  EXPECT_EQ(without_uuids(summarize),
            R"({"id":1,"ok":true,"result":{"summary":")" + cut +
                R"(","replyDraft":null,"actionPoints":null,"suggestedTasks":null,"suggestedNote":{"bodyMd":")" + cut +
                R"(","title":"Email summary: )" + std::string(57, 's') +
                R"(...","visibility":"private"},"meta":{"provider":"local","model":"Gemma 4 E4B","requestId":"summarize-UUID","action":"summarize"}}})");
  EXPECT_EQ(h.last_generate()["prompt"], "Action: summarize\nSender: Ann <ann@x.se>\nSubject: " + subject +
                                            "\nBody preview:\nFirst point. Second!\r\nThird? Fourth\nRespond for "
                                            "Tovemar without claiming automatic sends or creates.");
  EXPECT_EQ(h.last_generate()["options"], json::parse(R"({"num_predict":520,"temperature":0.2})"));

  const auto points = h.host->call("local_ai_communications_email_analyze",
                                   {{"input", {"w", "extract_action_points", nullptr, mail}}});
  ASSERT_EQ(points["ok"], true) << points.dump();
  EXPECT_EQ(points["result"]["actionPoints"], json({"First point", "Second", "Third", "Fourth"}));
  EXPECT_EQ(points["result"]["suggestedTasks"],
            json::parse(R"([{"description":"First point","priority":"medium","title":"First point","visibility":"private"},)"
                        R"({"description":"Second","priority":"medium","title":"Second","visibility":"private"}])"));
  EXPECT_TRUE(points["result"]["replyDraft"].is_null());

  h.configure({{"generateBody", R"({"response":" Sure. "})"}});
  const auto reply = h.host->call("local_ai_communications_email_analyze", {{"input", {"w", "draft_reply", nullptr, mail}}});
  EXPECT_EQ(reply["result"]["replyDraft"], json::parse(R"({"body":"Sure.","bodyMd":"Sure.","subject":"Re: )" + subject + R"("})"));
  // The guidance goes in untrimmed; only the whole prompt's ends are trimmed.
  EXPECT_TRUE(h.last_generate()["prompt"].get<std::string>().ends_with("creates.\nReply guidance:\n  be kind"))
      << h.last_generate()["prompt"];
  EXPECT_EQ(h.last_generate()["options"]["num_predict"], 640);

  const json event = {{"title", "Sync"}, {"startsAt", "9"}, {"endsAt", "10"}};
  h.configure({{"generateBody", R"({"response":"Prepare slides. Book room. Invite Bo."})"}});
  const auto prep = h.host->call("local_ai_communications_calendar_analyze",
                                 {{"input", {{"workspaceId", "w"}, {"action", "suggest_prep_tasks"}, {"input", event}}}});
  ASSERT_EQ(prep["ok"], true) << prep.dump();
  EXPECT_EQ(h.last_generate()["prompt"], "Action: suggest_prep_tasks\nTitle: Sync\nTime: 9 to 10\nLocation: \nAttendees: "
                                         "\nNotes:\n\nRespond for Tovemar without claiming automatic sends or creates.");
  EXPECT_EQ(prep["result"]["actionPoints"], json({"Prepare slides", "Book room", "Invite Bo"}));
  EXPECT_EQ(prep["result"]["suggestedTasks"].size(), 2u);
  EXPECT_EQ(prep["result"]["suggestedTasks"][0]["visibility"], "shared");
  json with_notes = event;
  with_notes["notesPreview"] = "";
  const auto empty = h.host->call("local_ai_communications_calendar_analyze",
                                  {{"input", {{"workspaceId", "w"}, {"action", "suggest_follow_up_tasks"}, {"input", with_notes}}}});
  EXPECT_EQ(empty["result"]["actionPoints"], json::array());
  EXPECT_EQ(empty["result"]["suggestedTasks"], json::array());
  const auto note = h.host->call("local_ai_communications_calendar_analyze",
                                 {{"input", {{"workspaceId", "w"}, {"action", "summarize_event"}, {"input", event}}}});
  EXPECT_EQ(note["result"]["suggestedNote"],
            json::parse(R"({"bodyMd":"Prepare slides. Book room. Invite Bo.","title":"Meeting summary: Sync","visibility":"shared"})"));
  EXPECT_TRUE(note["result"]["actionPoints"].is_null());

  EXPECT_EQ(h.host->call("local_ai_communications_calendar_analyze", {{"input", {"w", "x", nullptr}}})["error"],
            "invalid args `input` for command `local_ai_communications_calendar_analyze`: invalid length 3, expected "
            "struct LocalAiCommunicationsCalendarAnalyzeInput with 4 elements");
  h.host->close_input();
  EXPECT_EQ(h.host->wait_exit(), 0);
}

}  // namespace
}  // namespace tovemar::local_ai
