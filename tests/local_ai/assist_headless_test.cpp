// The assistance commands through tovemar-headless against the fake runtime:
// the prompt the model receives and the answer record byte for byte, and
// nothing sent to another program on the runtime's port.
#include <signal.h>

#include <gtest/gtest.h>

#include <iostream>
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
  // Made by stop_before_the_next_runtime_request.
  std::optional<fs::path> stop_file;
  std::unique_ptr<HeadlessProcess> host;
  // Whether the host runs with the kernel's socket query refused, as asked.
  bool query_refused = false;

  // Local AI set up to ready on the standard tier. A `stoppable` host stops
  // before a request to the runtime when asked to. Without the socket
  // query, the kernel refuses the host every netlink socket (it inherits
  // that from the thread that starts it); where that cannot be done here,
  // nothing is started and `query_refused` stays false.
  explicit ReadyHost(bool stoppable = false, bool without_the_socket_query = false) {
    if (stoppable) stop_file = home.path() / "stop-before-runtime-request";
    configure(json{{"pullLines", json::array({{{"line", R"({"status":"success"})"}}})}});
    if (without_the_socket_query) {
      query_refused = without_socket_query([&] { host = std::make_unique<HeadlessProcess>(home.path().string(), env()); });
      if (!query_refused) return;
    } else {
      host = std::make_unique<HeadlessProcess>(home.path().string(), env());
    }
    if (!host->wait_until_up()) {
      ADD_FAILURE() << "the host never answered";
      return;
    }
    EXPECT_EQ(host->call("local_ai_preferences_set", {{"patch", {{"providerMode", "local"}}}})["ok"], true);
    EXPECT_EQ(host->call("local_ai_setup_start", {{"input", nullptr}})["ok"], true);
    for (int i = 0; i < 400; ++i) {
      if (host->call("local_ai_state_get")["result"]["runtimeStatus"] == "ready") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "setup never became ready";
  }
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> out = {{"TOVEMAR_RESOURCE_DIR", resources.path().string()},
                                              {"TOVEMAR_LOCAL_AI_PORT", std::to_string(port)},
                                              {"TOVEMAR_FAKE_RUNTIME_CONFIG", config.string()},
                                              {"TOVEMAR_FAKE_RUNTIME_LOG", log.string()}};
    if (stop_file) out["TOVEMAR_HEADLESS_STOP_BEFORE_RUNTIME_REQUEST"] = stop_file->string();
    return out;
  }
  void configure(const json& c) { testing::write_file(config, c.dump()); }
  // The process ids of the runtimes started so far, in order.
  std::vector<std::uint32_t> runtime_pids() const { return runtime_pids_in_log(log); }
  // How many generations the fake runtime received.
  std::size_t generations() const {
    const std::string text = testing::read_file(log);
    std::size_t n = 0;
    for (auto at = text.find("POST /api/generate"); at != std::string::npos; at = text.find("POST /api/generate", at + 1)) ++n;
    return n;
  }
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
  // Our runtime closes its listener (the fake runtime's SIGUSR1) and the
  // port stops taking connections; false when the signal cannot be sent.
  bool close_runtime_listener(std::uint32_t pid) const {
    if (::kill(static_cast<pid_t>(pid), SIGUSR1) != 0) return false;
    for (int i = 0; i < 500 && port_accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
  }
  // A stoppable host stops (SIGSTOP) just before its next request to the
  // runtime goes out, before anything of the request's time runs.
  void stop_before_the_next_runtime_request() const { testing::write_file(*stop_file, ""); }
  // Whether the host has stopped; a minute at most, for a host that never
  // gets there.
  bool wait_stopped() const {
    const fs::path stat = "/proc/" + std::to_string(host->pid()) + "/stat";
    for (int i = 0; i < 12000; ++i) {
      const std::string text = testing::read_file(stat);
      const auto close = text.rfind(')');
      if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T') return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // The stopped host goes on.
  void go_on() const { ::kill(host->pid(), SIGCONT); }
  // The host quits, and `listener` was sent nothing before nor while it did.
  void expect_quit_sending_nothing_to(ForeignListener& listener) {
    EXPECT_EQ(listener.received(), "");
    host->close_input();
    EXPECT_EQ(host->wait_exit(), 0);
    EXPECT_EQ(listener.received(), "");
  }
};

// A rewrite whose text must never reach a program other than our runtime.
const json& salary_rewrite() {
  static const json input = {"w", "shorter", nullptr, "neutral", "short", nullptr, "body", "My salary is 41,000 a month.",
                             "Dear Bo, my salary is 41,000 a month.", nullptr, json::array(), json::array()};
  return input;
}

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

// Instants of the host's own clock replaced by a fixed text.
std::string without_times(const std::string& text) {
  static const std::regex time("\"\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z\"");
  return std::regex_replace(text, time, "\"TIME\"");
}

TEST(LocalAiAssistHeadless, WorkspaceRunAndQuestion) {
  ReadyHost h;
  const auto note = h.host->call("note_create", {{"title", "Quokka plan"}, {"bodyMd", "  Feed the quokka.  "}});
  ASSERT_EQ(note["ok"], true) << note.dump();
  const auto task = h.host->call("task_create", {{"title", "Quokka report"}});
  ASSERT_EQ(task["ok"], true) << task.dump();
  h.configure({{"generateBody", R"({"response":"Weekly: quokka."})"}});

  // The array form of the input; the update reads tasks and notes (the
  // new workspace's own starter items among them).
  const auto run = json::parse(h.raw_call(3, "local_ai_workspace_run", {{"input", {" ", "generate_weekly_update", nullptr, "sv"}}}));
  ASSERT_EQ(run["ok"], true) << run.dump();
  const auto& result = run["result"];
  EXPECT_EQ(result["answer"], "Weekly: quokka.");
  EXPECT_EQ(result["suggestions"], json::array());
  EXPECT_EQ(result["meta"]["action"], "generate_weekly_update");
  EXPECT_TRUE(std::regex_match(result["meta"]["requestId"].get<std::string>(),
                               std::regex("generate_weekly_update-[0-9a-f-]{36}")));
  ASSERT_EQ(result["sources"].size(), 4u);
  EXPECT_EQ(result["sources"][0]["type"], "note");
  EXPECT_EQ(result["sources"][1]["type"], "note");
  EXPECT_EQ(result["sources"][2]["type"], "task");
  const json quokka = {{"type", "note"}, {"title", "Quokka plan"}, {"identifier", note["result"]["id"]}, {"excerpt", "Feed the quokka."}};
  EXPECT_TRUE(result["sources"][0] == quokka || result["sources"][1] == quokka) << result.dump();
  const auto prompt = h.last_generate()["prompt"].get<std::string>();
  EXPECT_TRUE(prompt.starts_with("Action: generate_weekly_update\nUser request: Help with this workspace request.\n"
                                 "Visible Tasks:\n- Task: ")) << prompt;
  EXPECT_NE(prompt.find("\n- Task: Quokka report\n"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("\nVisible notes:\n- Note: "), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("\n- Note: Quokka plan | Feed the quokka.\n"), std::string::npos) << prompt;
  EXPECT_EQ(h.last_generate()["options"], json::parse(R"({"num_predict":720,"temperature":0.2})"));

  const auto query = h.raw_call(4, "local_ai_workspace_query", {{"input", {{"workspaceId", ""}, {"question", "quokka"}}}});
  EXPECT_EQ(without_times(without_uuids(query)),
            R"({"id":4,"ok":true,"result":{"answer":"Weekly: quokka.","sources":[)"
            R"({"sourceKind":"note","sourceId":"UUID","workspaceId":"default","title":"Quokka plan","snippet":"Feed the quokka.","createdAt":"TIME","updatedAt":"TIME"},)"
            R"({"sourceKind":"task","sourceId":"UUID","workspaceId":"default","title":"Quokka report","snippet":null,"createdAt":"TIME","updatedAt":"TIME"}],)"
            R"("suggestions":[],"meta":{"usedSources":2,"mode":null,"result":"ok"}}})");
  EXPECT_EQ(h.last_generate()["prompt"],
            "Question: quokka\nVisible local sources:\n- note: Quokka plan\n- task: Quokka report\nAnswer using only these "
            "workspace-local sources. If the sources are incomplete, say which detail is missing instead of inventing it.");

  const auto none = h.host->call("local_ai_workspace_query", {{"input", {{"workspaceId", "default"}, {"question", "wombat"}, {"mode", "x"}}}});
  EXPECT_EQ(none["result"]["meta"], json::parse(R"({"usedSources":0,"mode":"x","result":"no_relevant_sources"})"));
  EXPECT_EQ(h.host->call("local_ai_workspace_run", {{"input", {{"workspaceId", "elsewhere"}, {"action", "x"}}}})["error"],
            "workspace_access_denied");
  EXPECT_EQ(h.host->call("local_ai_workspace_run", {{"input", {{"workspaceId", nullptr}, {"action", "x"}}}})["error"],
            "invalid args `input` for command `local_ai_workspace_run`: invalid type: null, expected a string");
  EXPECT_EQ(h.host->call("local_ai_workspace_query", {{"input", {{"workspaceId", 5}, {"question", "x"}}}})["error"],
            "invalid args `input` for command `local_ai_workspace_query`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(h.host->call("local_ai_workspace_query", {{"input", {"w", "q", nullptr, nullptr}}})["error"],
            "invalid args `input` for command `local_ai_workspace_query`: invalid length 4, expected struct "
            "LocalAiWorkspaceQueryInput with 5 elements");
  h.host->close_input();
  EXPECT_EQ(h.host->wait_exit(), 0);
}

TEST(LocalAiAssistHeadless, MeetingAndDraftingRows) {
  ReadyHost h;
  h.configure({{"generateBody", R"({"response":"Summary."})"}});
  const json meeting = {{"workspaceId", "ws-1"}, {"mode", "action_items"}, {"input", {{"text", "Book it. Tell Bo."}, {"fileIds", {"f"}}}}};
  const auto analysis = h.raw_call(5, "local_ai_meeting_analyze", {{"input", meeting}});
  const std::string s1 = R"({"suggestionId":"local-meeting-suggestion-0-UUID","sourceToolKey":"meeting-assistant","workspaceId":"ws-1","title":"Book it","summary":"Suggested locally from meeting notes.","actionType":"create_task","allowedActionTypes":["create_task","create_todo"],"payload":{"description":"","priority":"medium","title":"Book it","visibility":"shared"}})";
  const std::string s2 = R"({"suggestionId":"local-meeting-suggestion-1-UUID","sourceToolKey":"meeting-assistant","workspaceId":"ws-1","title":"Tell Bo","summary":"Suggested locally from meeting notes.","actionType":"create_task","allowedActionTypes":["create_task","create_todo"],"payload":{"description":"","priority":"medium","title":"Tell Bo","visibility":"shared"}})";
  EXPECT_EQ(without_uuids(analysis),
            R"({"id":5,"ok":true,"result":{"result":{"summary":"Summary.","decisions":["Book it","Tell Bo"],"actionItems":[{"text":"Book it","ownerHint":null},{"text":"Tell Bo","ownerHint":null}],"suggestions":[)" +
                s1 + "," + s2 +
                R"(]},"sources":[],"meta":{"coverage":{"countUnit":"unicode_code_points","files":[],"limitUnit":"unicode_code_points","localExcludedFiles":[{"fileId":"f"}],"outputScope":"summary_prompt","pastedText":{"acceptedCharacters":17,"includedCharacters":17,"limitCharacters":5131}},"mode":"action_items","model":"Gemma 4 E4B","provider":"local"}}})");
  EXPECT_EQ(h.host->call("local_ai_meeting_analyze", {{"input", {"w", "m", {nullptr, " ", json::array()}, nullptr}}})["error"],
            "input_required");

  EXPECT_EQ(h.raw_call(6, "local_ai_meeting_events_list", {{"workspaceId", "ws-1"}}),
            R"({"id":6,"ok":true,"result":{"available":false,"events":[],"message":"Local AI is ready for workspace ws-1. Meeting analysis can still use a selected event, pasted notes, or local files after the event list is loaded through cloud/provider surfaces."}})");
  for (const json& bad : {json(5), json(nullptr)}) {
    EXPECT_TRUE(h.host->call("local_ai_meeting_events_list", {{"workspaceId", bad}})["error"].get<std::string>().starts_with(
        "invalid args `workspaceId` for command `local_ai_meeting_events_list`: "));
  }

  h.configure({{"generateBody", R"({"response":"{\"subject\":\"Hi\",\"body\":\"Body.\"}"})"}});
  const json draft = {{"workspaceId", "w"}, {"mode", "new"}, {"tone", "casual"}, {"length", "short"}, {"language", "en"},
                      {"instructions", ""}, {"recipients", {{"to", {{{"email", "a@x.se"}}}}, {"cc", json::array()}, {"bcc", json::array()}}},
                      {"contextRefs", {{"notes", "n1", "Plan", nullptr, nullptr}}}, {"resolvedContextItems", json::array()}};
  EXPECT_EQ(without_uuids(h.raw_call(7, "local_ai_email_draft_generate", {{"input", draft}})),
            R"({"id":7,"ok":true,"result":{"subject":"Hi","body":"Body.","meta":{"contextCount":1,"model":"Gemma 4 E4B","provider":"local","requestId":"email_draft_generate-UUID"},"leakWarnings":[]}})");
  EXPECT_NE(h.last_generate()["prompt"].get<std::string>().find("Instructions: none\nTo: a@x.se\nCc: none\nBcc: none\n"
                                                                "Selected context:\n- notes | Plan | reference only\nRules:"),
            std::string::npos);
  json no_language = draft;
  no_language.erase("language");
  EXPECT_EQ(h.host->call("local_ai_email_draft_generate", {{"input", no_language}})["error"],
            "invalid args `input` for command `local_ai_email_draft_generate`: missing field `language`");
  json empty = draft;
  empty["contextRefs"] = json::array();
  EXPECT_EQ(h.host->call("local_ai_email_draft_generate", {{"input", empty}})["error"],
            "ai.emailDrafting.error.generateRequiresInput");

  h.configure({{"generateBody", R"({"response":"{\"replacementText\":\" Shorter. \"}"})"}});
  const json rewrite = {"w", "shorter", nullptr, "neutral", "short", nullptr, "body", " Long text. ", "Long text.", nullptr,
                        json::array(), json::array()};
  EXPECT_EQ(without_uuids(h.raw_call(8, "local_ai_email_draft_rewrite", {{"input", rewrite}})),
            R"({"id":8,"ok":true,"result":{"replacementText":"Shorter.","meta":{"model":"Gemma 4 E4B","provider":"local","requestId":"email_draft_rewrite-UUID"},"leakWarnings":[]}})");
  EXPECT_EQ(h.host->call("local_ai_email_draft_rewrite", {{"input", {"w", "shorter", nullptr, "t", "l"}}})["error"],
            "invalid args `input` for command `local_ai_email_draft_rewrite`: invalid length 6, expected struct "
            "LocalAiEmailDraftRewriteInput with 12 elements");
  json custom = rewrite;
  custom[1] = "custom";
  EXPECT_EQ(h.host->call("local_ai_email_draft_rewrite", {{"input", custom}})["error"],
            "ai.emailDrafting.error.customInstructionRequired");

  // Generation failures reach the interface unchanged.
  h.configure({{"generateStatus", 500}, {"generateBody", R"({"error":"  model crashed "})"}});
  EXPECT_EQ(h.host->call("local_ai_email_draft_rewrite", {{"input", rewrite}})["error"],
            "settings.localAi.error.generationFailed: Local AI is installed but generation failed. model crashed");
  h.configure({{"generateBody", R"({"done_reason":"stop"})"}});
  EXPECT_EQ(h.host->call("local_ai_meeting_analyze", {{"input", meeting}})["error"],
            "Local AI did not return usable text for this request. Done reason: stop.");
  EXPECT_EQ(h.host->call("local_ai_workspace_run", {{"input", {"", "ask_about_workspace", "hi", nullptr}}})["error"],
            "Local AI did not return usable text for this request. Done reason: stop.");
  h.host->close_input();
  EXPECT_EQ(h.host->wait_exit(), 0);
}

TEST(LocalAiAssistHeadless, QuitDuringAGenerationEndsPromptly) {
  ReadyHost h;
  h.configure({{"generateDelaysMs", {30000}}});
  h.host->send_line(json{{"id", 9}, {"cmd", "local_ai_note_review"}, {"args", {{"input", {"w", nullptr, "b", nullptr, nullptr}}}}}.dump());
  for (int i = 0; i < 500 && testing::read_file(h.log).find("POST /api/generate") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto quit = std::chrono::steady_clock::now();
  h.host->close_input();
  EXPECT_EQ(h.host->wait_exit(std::chrono::seconds(20)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - quit, std::chrono::seconds(10));
}

// Whether the process has ended with all its threads, so that its parent
// can reap it: its main thread shows as a zombie while others still end
// (holding the process's sockets), and the wait sees it only after them.
bool exited_whole(std::uint32_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    if (!fs::exists(proc, ec)) return true;
    const std::string stat = testing::read_file(proc / "stat");
    const auto close = stat.rfind(')');
    const auto threads = std::distance(fs::directory_iterator(proc / "task", ec), fs::directory_iterator());
    if (close != std::string::npos && stat[close + 2] == 'Z' && !ec && threads <= 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Another program on the runtime's port is sent nothing, whenever it took
// the port: before the host's runtime started, while it started, after it
// ended, and after it closed its listener and ran on without one (a restart
// inside the runtime does that; the runtime had been found holding the port
// before, and each request's connection is checked). Only in the last case
// was the runtime the host's, verified and still running: it is stopped,
// and the answer is the one of a runtime that does not answer.
TEST(LocalAiAssistHeadless, NothingReachesAListenerOnThePortThatIsNotOurRuntime) {
  enum class When { BeforeStart, DuringStart, AfterAnExit, AfterAClosedListener };
  struct Case {
    const char* name;
    When when;
    std::string_view answer;
  };
  const Case cases[] = {
      {"before the start", When::BeforeStart, kPortInUse},
      {"during the start", When::DuringStart, kPortInUse},
      {"after an exit", When::AfterAnExit, kPortInUse},
      {"after a closed listener", When::AfterAClosedListener, kNotHealthyAfterLaunch},
  };
  const json& rewrite = salary_rewrite();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadyHost h;
    const auto first = h.runtime_pids();
    ASSERT_EQ(first.size(), 1u);
    std::unique_ptr<ForeignListener> foreign;
    const auto take_port = [&] {
      for (int i = 0; i < 500 && port_accepts(h.port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      foreign = std::make_unique<ForeignListener>(h.port, std::nullopt);
      return foreign->listening();
    };
    const auto end_runtime = [&] {
      ::kill(static_cast<pid_t>(first[0]), SIGKILL);
      return exited_whole(first[0]);
    };
    json answer;
    switch (c.when) {
      case When::BeforeStart:
        h.host->close_input();
        ASSERT_EQ(h.host->wait_exit(), 0);
        ASSERT_TRUE(process_gone(first[0]));
        ASSERT_TRUE(take_port());
        h.host = std::make_unique<HeadlessProcess>(h.home.path().string(), h.env());
        answer = h.host->call("local_ai_email_draft_rewrite", {{"input", rewrite}});
        break;
      case When::DuringStart:
        ASSERT_TRUE(end_runtime());
        // The next runtime takes its time; the port is taken once it runs.
        h.configure({{"listenDelayMs", 60000}});
        h.host->send_line(json{{"id", 3}, {"cmd", "local_ai_email_draft_rewrite"}, {"args", {{"input", rewrite}}}}.dump());
        for (int i = 0; i < 2000 && h.runtime_pids().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(h.runtime_pids().size(), 2u);
        ASSERT_TRUE(take_port());
        answer = h.host->wait_answer(3);
        break;
      case When::AfterAnExit:
        ASSERT_TRUE(end_runtime());
        ASSERT_TRUE(take_port());
        answer = h.host->call("local_ai_email_draft_rewrite", {{"input", rewrite}});
        break;
      case When::AfterAClosedListener: {
        ASSERT_EQ(::kill(static_cast<pid_t>(first[0]), SIGUSR1), 0);
        const auto listener_closed = [&] { return testing::read_file(h.log).find("listener closed") != std::string::npos; };
        for (int i = 0; i < 1000 && !listener_closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(listener_closed());
        ASSERT_TRUE(take_port());
        answer = h.host->call("local_ai_email_draft_rewrite", {{"input", rewrite}});
        // The runtime that lost its port is stopped.
        EXPECT_TRUE(process_gone(first[0]));
        break;
      }
    }
    EXPECT_EQ(answer["error"], std::string(c.answer)) << answer.dump();
    // Asked again, the port is another's: "portInUse", and still nothing sent.
    EXPECT_EQ(h.host->call("local_ai_email_draft_rewrite", {{"input", rewrite}})["error"], std::string(kPortInUse));
    h.expect_quit_sending_nothing_to(*foreign);
    for (const auto pid : h.runtime_pids()) EXPECT_TRUE(process_gone(pid)) << pid;
  }
}

// The same, for a program that takes the port in the moment between the
// host's decision to send a request to our runtime and the connection
// itself, our runtime having dropped its listener then: the host stops just
// before the request goes out, the runtime drops its listener and a racer
// spinning on bind takes the port, and the host goes on. Nothing reaches
// the racer, another user's or one of our own: the connection is checked
// before anything is written to it. The request ends as one whose runtime
// lost its port (the runtime is stopped), a generation and the health
// check's version request alike.
TEST(LocalAiAssistHeadless, AProgramThatTakesThePortJustBeforeTheConnectionIsSentNothing) {
  struct Case {
    const char* name;
    bool health_check;
    bool racer_of_another_user;
  };
  const Case cases[] = {
      {"a generation, another user's racer", false, true},
      {"a generation, a racer of our own", false, false},
      {"the health check, another user's racer", true, true},
      {"the health check, a racer of our own", true, false},
  };
  const json& rewrite = salary_rewrite();
  std::string not_shown;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto racer_user = c.racer_of_another_user ? ForeignListener::nobody() : std::nullopt;
    if (c.racer_of_another_user && !racer_user) {
      not_shown += std::string(c.name) + ": no user nobody here; ";
      continue;
    }
    ReadyHost h(/*stoppable=*/true);
    const auto runtime = h.runtime_pids();
    ASSERT_EQ(runtime.size(), 1u);
    h.stop_before_the_next_runtime_request();
    if (c.health_check) {
      h.host->send_line(json{{"id", 9}, {"cmd", "local_ai_health_check"}, {"args", json::object()}}.dump());
    } else {
      h.host->send_line(json{{"id", 9}, {"cmd", "local_ai_email_draft_rewrite"}, {"args", {{"input", rewrite}}}}.dump());
    }
    ASSERT_TRUE(h.wait_stopped());
    // It cannot bind while our runtime listens; nothing of the request's
    // time runs while it tries.
    ForeignListener racer(h.port, racer_user, "127.0.0.1", /*spin=*/true);
    const bool signalled = ::kill(static_cast<pid_t>(runtime[0]), SIGUSR1) == 0;
    const bool taken = signalled && racer.wait_listening(std::chrono::seconds(30));
    h.go_on();
    ASSERT_TRUE(signalled);
    const auto answer = h.host->wait_answer(9);
    if (!taken) {
      // A racer that never listened (its tries ran out on a busy machine)
      // shows nothing.
      not_shown += std::string(c.name) + ": the racer never took the port; ";
    } else {
      if (c.health_check) {
        EXPECT_EQ(answer["ok"], true) << answer.dump();
        EXPECT_EQ(answer["result"]["runtimeStatus"], "repair_required");
        EXPECT_EQ(answer["result"]["lastError"], std::string(kNotHealthyAfterLaunch));
      } else {
        EXPECT_EQ(answer.value("error", ""), kNotHealthyAfterLaunch) << answer.dump();
      }
      EXPECT_TRUE(process_gone(runtime[0]));
    }
    h.expect_quit_sending_nothing_to(racer);
  }
  if (!not_shown.empty()) GTEST_SKIP() << "not shown: " << not_shown;
}

// A listener of another user at the runtime's port on another address
// ([::1], 127.0.0.2) never receives a request of ours (they go to
// 127.0.0.1): our running runtime is not stopped and the request succeeds;
// a host started while it listens starts its runtime and is answered too.
// An address this machine does not have (no IPv6) is left out.
TEST(LocalAiAssistHeadless, AListenerOnAnotherAddressOfThePortChangesNothing) {
  std::vector<std::string> absent;
  for (const std::string address : {"::1", "127.0.0.2"}) {
    SCOPED_TRACE(address);
    if (!machine_has_address(address)) {
      absent.push_back(address);
      continue;
    }
    ReadyHost h;
    const auto runtime = h.runtime_pids();
    ASSERT_EQ(runtime.size(), 1u);
    ForeignListener other(h.port, ForeignListener::nobody(), address);
    ASSERT_TRUE(other.listening());
    EXPECT_EQ(h.host->call("local_ai_health_check")["result"]["runtimeStatus"], "ready");
    h.configure({{"generateBody", R"({"response":"{\"replacementText\":\"Shorter.\"}"})"}});
    const json rewrite = {"w", "shorter", nullptr, "neutral", "short", nullptr, "body", " Long text. ", "Long text.", nullptr,
                          json::array(), json::array()};
    const auto first = h.host->call("local_ai_email_draft_rewrite", {{"input", rewrite}});
    ASSERT_EQ(first["ok"], true) << first.dump();
    EXPECT_EQ(first["result"]["replacementText"], "Shorter.");
    EXPECT_FALSE(process_gone(runtime[0]));
    EXPECT_EQ(h.runtime_pids().size(), 1u);

    h.host->close_input();
    ASSERT_EQ(h.host->wait_exit(), 0);
    h.host = std::make_unique<HeadlessProcess>(h.home.path().string(), h.env());
    const auto after_restart = h.host->call("local_ai_email_draft_rewrite", {{"input", rewrite}});
    ASSERT_EQ(after_restart["ok"], true) << after_restart.dump();
    EXPECT_EQ(after_restart["result"]["replacementText"], "Shorter.");
    EXPECT_EQ(h.runtime_pids().size(), 2u);
    h.expect_quit_sending_nothing_to(other);
  }
  if (!absent.empty()) {
    GTEST_SKIP() << "rows for addresses this machine does not have (no IPv6) left out: " << absent.front();
  }
}

// Where the kernel's socket query is refused, the socket tables are read
// instead. After our runtime closed its listener, another program listens
// on [::] taking IPv4 connections as well: the connection to 127.0.0.1 it
// accepts is listed among the IPv6 sockets, found there, and sent nothing.
// The request ends as one whose runtime lost its port.
TEST(LocalAiAssistHeadless, WithoutTheSocketQueryAListenerOnEveryAddressIsSentNothing) {
  if (!machine_has_address("::", false)) GTEST_SKIP() << "no IPv6 here: no listener on [::] taking IPv4 as well";
  ReadyHost h(/*stoppable=*/false, /*without_the_socket_query=*/true);
  if (!h.query_refused) GTEST_SKIP() << kNoSocketQueryRefusal;
  const auto runtime = h.runtime_pids();
  ASSERT_EQ(runtime.size(), 1u);
  ASSERT_TRUE(h.close_runtime_listener(runtime[0]));
  // Of another user, it joins no group of our runtime's; it sets
  // SO_REUSEPORT to listen beside the runtime's closed connections, and
  // tries until it can, as one lying in wait for the port would.
  ForeignListener other(h.port, ForeignListener::nobody(), "::", /*spin=*/true, /*v6_only=*/false,
                        /*reuse_port=*/true);
  ASSERT_TRUE(other.wait_listening(std::chrono::seconds(10)));
  const json& rewrite = salary_rewrite();
  const auto answer = h.host->call("local_ai_email_draft_rewrite", {{"input", rewrite}});
  EXPECT_EQ(answer.value("error", ""), kNotHealthyAfterLaunch) << answer.dump();
  EXPECT_TRUE(process_gone(runtime[0]));
  h.expect_quit_sending_nothing_to(other);
}

// Where the kernel's socket query is refused, a listener with
// TCP_DEFER_ACCEPT takes the port after our runtime closed its listener: the
// host's connection stays half open, taken by no process, and the socket
// tables name the listener's owner for it. Another user's listener is
// another program's at once: the runtime that lost its port is stopped, and
// asked again the port is another's. One of our own user's is waited for,
// as a listener the tables cannot name, until the check's bound. Nothing
// reaches either.
TEST(LocalAiAssistHeadless, WithoutTheSocketQueryAHalfOpenConnectionIsJudgedByItsListenersOwner) {
  struct Case {
    const char* name;
    const char* address;
    bool another_user;
  };
  const Case cases[] = {
      {"127.0.0.1, another user's", "127.0.0.1", true},
      {"[::] taking IPv4 as well, another user's", "::", true},
      {"127.0.0.1, our own user's", "127.0.0.1", false},
      {"[::] taking IPv4 as well, our own user's", "::", false},
  };
  const json& rewrite = salary_rewrite();
  const auto nobody = ForeignListener::nobody();
  const bool dual_stack = machine_has_address("::", false);
  std::string skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.another_user && !nobody) {
      skipped += std::string(c.name) + ": no user nobody here; ";
      continue;
    }
    if (std::string_view(c.address) == "::" && !dual_stack) {
      skipped += std::string(c.name) + ": no IPv6 here; ";
      continue;
    }
    ReadyHost h(/*stoppable=*/false, /*without_the_socket_query=*/true);
    if (!h.query_refused) GTEST_SKIP() << kNoSocketQueryRefusal;
    const auto runtime = h.runtime_pids();
    ASSERT_EQ(runtime.size(), 1u);
    ASSERT_TRUE(h.close_runtime_listener(runtime[0]));
    ForeignListener other(h.port, c.another_user ? nobody : std::nullopt, c.address, /*spin=*/true,
                          /*v6_only=*/false, /*reuse_port=*/true, /*defer_accept=*/true);
    ASSERT_TRUE(other.wait_listening(std::chrono::seconds(10)));
    const auto began = std::chrono::steady_clock::now();
    const auto answer = h.host->call("local_ai_email_draft_rewrite", {{"input", rewrite}});
    const auto took = std::chrono::steady_clock::now() - began;
    if (c.another_user) {
      EXPECT_EQ(answer.value("error", ""), kNotHealthyAfterLaunch) << answer.dump();
      EXPECT_TRUE(process_gone(runtime[0]));
      EXPECT_EQ(h.host->call("local_ai_email_draft_rewrite", {{"input", rewrite}})["error"], std::string(kPortInUse));
    } else {
      EXPECT_EQ(answer.value("error", ""),
                "Local AI generate request failed: error sending request: operation timed out: no process took the "
                "connection")
          << answer.dump();
      EXPECT_GE(took, std::chrono::seconds(3));
    }
    h.expect_quit_sending_nothing_to(other);
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// The host told to quit (the tray's quit) while local AI requests are in
// flight, more of them than the blocking pool has threads: each waits in its
// connection check (the socket query refused, a listener of our own user
// that takes no connection on the port), and those still queued when the
// pool stops are never run. A command's queued work holds the application,
// which owns the pool: the host exits 0 only when that work goes at the
// quit, and the leak check finds nothing left. A build without
// AddressSanitizer has no leak check: there the quit is still checked, and
// the test says that what it is about was not.
TEST(LocalAiAssistHeadless, AQuitWithRequestsInFlightLeavesNothingBehind) {
  ReadyHost h(/*stoppable=*/false, /*without_the_socket_query=*/true);
  if (!h.query_refused) GTEST_SKIP() << kNoSocketQueryRefusal;
  const auto runtime = h.runtime_pids();
  ASSERT_EQ(runtime.size(), 1u);
  ASSERT_TRUE(h.close_runtime_listener(runtime[0]));
  ForeignListener mine(h.port, std::nullopt, "127.0.0.1", /*spin=*/true, /*v6_only=*/true, /*reuse_port=*/true,
                       /*defer_accept=*/true);
  ASSERT_TRUE(mine.wait_listening(std::chrono::seconds(10)));
  // Three times the blocking pool's threads.
  for (int id = 100; id < 124; ++id) {
    h.host->send_line(json{{"id", id}, {"cmd", "local_ai_health_check"}, {"args", json::object()}}.dump());
  }
  h.host->platform("menu", {{"item", "quit"}});
  EXPECT_EQ(h.host->wait_exit(std::chrono::seconds(60)), 0);
  EXPECT_EQ(mine.received(), "");
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the leak check is built only with AddressSanitizer: what the quit left behind was not looked at";
#endif
}

// Where the kernel's socket query is refused and our runtime takes no
// connection (it is stopped), the connection check holds the request back
// once it has waited its 3 s, and the request is answered then: it is not
// sent again.
TEST(LocalAiAssistHeadless, ARequestTheCheckHeldBackIsAnsweredWithinItsBound) {
  ReadyHost h(/*stoppable=*/false, /*without_the_socket_query=*/true);
  if (!h.query_refused) GTEST_SKIP() << kNoSocketQueryRefusal;
  const auto runtime = h.runtime_pids();
  ASSERT_EQ(runtime.size(), 1u);
  const auto before = h.generations();
  ASSERT_EQ(::kill(static_cast<pid_t>(runtime[0]), SIGSTOP), 0);
  const json rewrite = {"w", "shorter", nullptr, "neutral", "short", nullptr, "body", " Long text. ", "Long text.", nullptr,
                        json::array(), json::array()};
  const auto began = std::chrono::steady_clock::now();
  const auto answer = h.host->call("local_ai_email_draft_rewrite", {{"input", rewrite}});
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(::kill(static_cast<pid_t>(runtime[0]), SIGCONT), 0);
  EXPECT_EQ(answer.value("error", ""),
            "Local AI generate request failed: error sending request: operation timed out: no process took the "
            "connection")
      << answer.dump();
  EXPECT_GE(took, std::chrono::seconds(3));
  EXPECT_LT(took, std::chrono::milliseconds(4500));
  // Let go, the runtime takes the connections it was sent, none of which
  // carries a request.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(h.generations(), before);
  h.host->close_input();
  EXPECT_EQ(h.host->wait_exit(), 0);
}

// Two hosts of one installation: one resource folder holds the runtime, and
// each host has its own home. While A's runtime answers a review, B sets
// local AI up, as the same user or as another one. On a port of its own B
// starts a runtime of its own; on A's port, A's runtime is a program B did
// not start, and B's set-up ends "portInUse". A's runtime goes on either
// way, and A started again (its start-up and its runtime's launch) leaves
// B's runtime alone in turn.
TEST(LocalAiAssistHeadless, TwoHostsOfOneInstallationLeaveEachOthersRuntimeAlone) {
  struct Case {
    const char* name;
    bool other_user;
    bool shared_port;
  };
  const Case cases[] = {{"same user, own ports", false, false},
                        {"same user, one port", false, true},
                        {"another user, own ports", true, false},
                        {"another user, one port", true, true}};
  const auto nobody = ForeignListener::nobody();
  const json review = {{"workspaceId", "w"}, {"bodyMd", "Call the vendor."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_user && (::getuid() != 0 || !nobody || !fs::exists("/usr/bin/setpriv"))) {
      std::cout << "[  SKIPPED ] " << c.name << ": a second host as another user needs root, the user nobody and setpriv\n";
      continue;
    }
    ReadyHost a;
    const auto a_runtime = a.runtime_pids();
    ASSERT_EQ(a_runtime.size(), 1u);
    // The set-up's probe was the first generation; the review waits 6 s.
    a.configure({{"generateDelaysMs", {0, 6000}}, {"generateBody", R"({"response":"Looks fine."})"}});

    TempDir b_home;
    const fs::path b_config = b_home.path() / "fake.json";
    const fs::path b_log = b_home.path() / "fake.log";
    testing::write_file(b_config, json{{"pullLines", json::array({{{"line", R"({"status":"success"})"}}})}}.dump());
    std::optional<uid_t> as_user;
    if (c.other_user) {
      as_user = nobody;
      ASSERT_EQ(::chown(b_home.path().c_str(), *nobody, static_cast<gid_t>(-1)), 0);
      fs::permissions(a.resources.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
    }
    const int b_port = c.shared_port ? a.port : free_port();
    const std::map<std::string, std::string> b_env = {{"TOVEMAR_RESOURCE_DIR", a.resources.path().string()},
                                                      {"TOVEMAR_LOCAL_AI_PORT", std::to_string(b_port)},
                                                      {"TOVEMAR_FAKE_RUNTIME_CONFIG", b_config.string()},
                                                      {"TOVEMAR_FAKE_RUNTIME_LOG", b_log.string()}};

    a.host->send_line(json{{"id", 7}, {"cmd", "local_ai_note_review"}, {"args", {{"input", review}}}}.dump());
    for (int i = 0; i < 1000 && a.generations() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(a.generations(), 2u) << "the review reached A's runtime";

    auto b = std::make_unique<HeadlessProcess>(b_home.path().string(), b_env, std::vector<std::string>{}, "", "",
                                               as_user);
    ASSERT_EQ(b->call("local_ai_preferences_set", {{"patch", {{"providerMode", "local"}}}})["ok"], true);
    ASSERT_EQ(b->call("local_ai_setup_start", {{"input", nullptr}})["ok"], true);
    json b_state;
    for (int i = 0; i < 400; ++i) {
      b_state = b->call("local_ai_state_get")["result"];
      if (b_state["runtimeStatus"] != "preparing" && b_state["runtimeStatus"] != "ready_for_pull" &&
          b_state["runtimeStatus"] != "pulling_model" && b_state["runtimeStatus"] != "verifying") {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (c.shared_port) {
      EXPECT_EQ(b_state["runtimeStatus"], "repair_required") << b_state.dump();
      EXPECT_EQ(b_state["lastError"], std::string(kPortInUse)) << b_state.dump();
    } else {
      EXPECT_EQ(b_state["runtimeStatus"], "ready") << b_state.dump();
    }
    const auto answer = a.host->wait_answer(7, std::chrono::seconds(30));
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_FALSE(process_gone(a_runtime[0])) << "B's set-up stopped A's runtime";
    EXPECT_EQ(a.runtime_pids().size(), 1u);
    const auto b_runtime = runtime_pids_in_log(b_log);
    ASSERT_EQ(b_runtime.size(), c.shared_port ? 0u : 1u);

    if (!c.shared_port) {
      // A again, from its start: its start-up looks for leftovers, and its
      // first request launches a runtime.
      a.host->close_input();
      ASSERT_EQ(a.host->wait_exit(), 0);
      a.host = std::make_unique<HeadlessProcess>(a.home.path().string(), a.env());
      a.configure({{"generateBody", R"({"response":"Looks fine."})"}});
      const auto again = a.host->call("local_ai_note_review", {{"input", review}});
      EXPECT_EQ(again["ok"], true) << again.dump();
      EXPECT_EQ(a.runtime_pids().size(), 2u);
      EXPECT_FALSE(process_gone(b_runtime[0])) << "A's start stopped B's runtime";
      EXPECT_EQ(b->call("local_ai_health_check")["result"]["runtimeStatus"], "ready");
      EXPECT_EQ(runtime_pids_in_log(b_log).size(), 1u);
    }

    b->close_input();
    EXPECT_EQ(b->wait_exit(), 0);
    a.host->close_input();
    EXPECT_EQ(a.host->wait_exit(), 0);
    for (const auto pid : a.runtime_pids()) EXPECT_TRUE(process_gone(pid)) << pid;
    for (const auto pid : runtime_pids_in_log(b_log)) EXPECT_TRUE(process_gone(pid)) << pid;
  }
}

// A cancel while requests are starting the runtime: the runtime on the port
// then is ours, on its way out or in, never another program. Rounds of six
// rewrites at once, each from a stopped runtime, with the cancel 0-20 ms
// after them: no rewrite answers "portInUse", and none is sent to anything
// but our runtime.
TEST(LocalAiAssistHeadless, ACancelAmongStartingRequestsIsNeverAPortInUse) {
  ReadyHost h;
  h.configure({{"generateBody", R"({"response":"{\"replacementText\":\"Shorter.\"}"})"}});
  ASSERT_EQ(h.host->call("local_ai_setup_cancel")["ok"], true);
  const json rewrite = {"w", "shorter", nullptr, "neutral", "short", nullptr, "body", " Long text. ", "Long text.", nullptr,
                        json::array(), json::array()};
  constexpr int kCancelDelaysMs[] = {0, 1, 2, 5, 10, 20};
  int next_id = 100;
  std::map<std::string, int> answers;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (int round = 0; round < 40 && std::chrono::steady_clock::now() < until; ++round) {
    const auto log_size = testing::read_file(h.log).size();
    std::vector<int> ids;
    for (int i = 0; i < 6; ++i) {
      ids.push_back(next_id++);
      h.host->send_line(json{{"id", ids.back()}, {"cmd", "local_ai_email_draft_rewrite"}, {"args", {{"input", rewrite}}}}.dump());
    }
    // The cancel comes as the round's runtime first answers (a sanitizer's
    // build starts it far slower than the 0-20 ms the requests take to get
    // there otherwise), and 0-20 ms later.
    for (int i = 0; i < 5000 && testing::read_file(h.log).find("GET /api/version", log_size) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kCancelDelaysMs[round % std::size(kCancelDelaysMs)]));
    ids.push_back(next_id++);
    h.host->send_line(json{{"id", ids.back()}, {"cmd", "local_ai_setup_cancel"}, {"args", json::object()}}.dump());
    for (const int id : ids) {
      const auto answer = h.host->wait_answer(id, std::chrono::seconds(30));
      ASSERT_FALSE(answer.is_null()) << "round " << round << ": no answer to " << id;
      const std::string seen = answer["ok"] == true ? "ok" : answer["error"].get<std::string>();
      ++answers[seen];
      EXPECT_NE(seen, std::string(kPortInUse)) << "round " << round;
    }
    // The next round starts from a stopped runtime again.
    ASSERT_EQ(h.host->call("local_ai_setup_cancel")["ok"], true);
  }
  for (const auto& [answer, count] : answers) std::cout << count << " x " << answer << "\n";
  h.host->close_input();
  EXPECT_EQ(h.host->wait_exit(), 0);
  for (const auto pid : h.runtime_pids()) EXPECT_TRUE(process_gone(pid)) << pid;
}

}  // namespace
}  // namespace tovemar::local_ai
