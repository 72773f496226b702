// E-mail drafting and rewriting, and the meeting analysis, against the fake
// runtime: the prompts, how the answer is read, the hidden-context fallback
// and the coverage report.
#include <gtest/gtest.h>

#include <regex>

#include "json/json.h"
#include "util/text.h"
#include "features/local_ai/assist/assist.h"
#include "local_ai_fixture.h"

namespace tovemar::local_ai {
namespace {

using nlohmann::json;
using namespace testing::local_ai_support;

// Request and suggestion ids are random, so they are replaced by a fixed word before a whole JSON
// text is compared. The pattern accepts lowercase version 4 ids only; an id in another shape would
// stay in place and fail the comparison. The regex is static so that it is built once.
std::string without_uuids(const std::string& text) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_replace(text, uuid, "UUID");
}

// Adds to the fixture the two steps the tests repeat: setting what the fake runtime will answer,
// and reading back the prompt it was sent.
struct Drafting : GenerateFixture {
  // Reads the last request sent, so at least one generation must have reached the runtime; back()
  // on an empty list is undefined.
  std::string prompt() const { return json::parse(generate_bodies().back())["prompt"].get<std::string>(); }
  // The model's text travels as a string inside the runtime's own JSON reply. An answer that is
  // itself JSON is therefore escaped by dump() and has to be parsed a second time by the code
  // under test. The setting stays in force until the next call of this helper.
  void answer(const std::string& text) { configure({{"generateBody", json{{"response", text}}.dump()}}); }
};

LocalAiEmailDraftResolvedContextItemInput item(std::string content, std::optional<std::string> visibility = std::nullopt,
                                                std::optional<bool> hidden = std::nullopt) {
  return {"notes", "r1", "Plan", std::move(visibility), hidden, std::move(content), std::nullopt};
}

// A valid request that the tests alter one member at a time. The padded instructions, the blank
// address and the blank name exercise the trimming, and the private item supplies exactly one leak
// marker, "lakeside-quarterly", since its other words are too short.
LocalAiEmailDraftGenerateInput draft_input() {
  LocalAiEmailDraftGenerateInput in;
  in.workspace_id = "w";
  in.mode = "reply";
  in.tone = "casual";
  in.length = "short";
  in.language = "sv";
  in.instructions = "  Thank them for the offer  ";
  in.recipients.to = {{" ann@x.se ", "  Ann  "}, {"  ", "Nobody"}, {"bo@x.se", "  "}};
  in.context_refs = {{"tasks", "t1", "Launch", std::nullopt, std::nullopt}};
  in.resolved_context_items = {item("Budget: Lakeside-Quarterly figures", "PRIVATE")};
  return in;
}

TEST(LocalAiDrafting, GenerateBuildsThePromptAndReadsTheAnswer) {
  Drafting f;
  f.answer(R"( {"subject":"  Hello  ","body":"  Thanks!  "} )");
  auto out = local_ai_email_draft_generate(f.state, draft_input());
  ASSERT_TRUE(out) << out.error();
  // The whole prompt is compared, so a change of wording has to be made here as well. The
  // recipient with the blank address is gone, Bo appears without a name, and the item's content is
  // included despite being private, with the instruction to paraphrase it.
  EXPECT_EQ(f.prompt(),
            "Draft an email for Tovemar and respond with JSON only in the shape {\"subject\":\"...\",\"body\":\"...\"}.\n"
            "Mode: reply\nTone: casual\nLength: short\nLanguage: sv\nInstructions: Thank them for the offer\n"
            "To: Ann <ann@x.se>, bo@x.se\nCc: none\nBcc: none\nSelected context:\n"
            "- notes | Plan | PRIVATE | Treat as hidden internal context. Paraphrase only and do not quote directly.\n"
            "Budget: Lakeside-Quarterly figures\n- tasks | Launch | reference only\nRules:\n- Keep the draft useful and "
            "ready to edit.\n- Never claim the email was sent.\n- Do not expose private/internal metadata, IDs, hidden "
            "notes, or raw hidden context.\n- If hidden/internal context helps, use it implicitly and paraphrase.");
  EXPECT_EQ(json::parse(f.generate_bodies().back())["options"], json::parse(R"({"num_predict":520,"temperature":0.2})"));
  // contextCount is 2 from one resolved item plus one reference. The keys of meta come out sorted,
  // whereas subject, body, meta and leakWarnings keep the struct's order.
  EXPECT_EQ(without_uuids(tovemar::json::to_text(*out).value()),
            R"({"subject":"Hello","body":"Thanks!","meta":{"contextCount":2,"model":"Gemma 4 E4B","provider":"local","requestId":"email_draft_generate-UUID"},"leakWarnings":[]})");

  // Subject and body are read apart; anything but one JSON value is prose.
  struct Case {
    std::string answer, subject, body;
  };
  const std::string fenced = "```json\n{\"subject\":\"S\",\"body\":\"B\"}\n```";
  // Each part has its own fallback: a missing or blank subject is built from the mode and
  // instructions, and a missing body becomes the whole answer. So {"subject":" S "} gives the
  // subject "S" and the raw JSON as body. A code fence or trailing text stops the answer from
  // counting as JSON, and then the subject inside it is ignored too.
  for (const auto& c : std::vector<Case>{
           {"Plain prose.", "Re: Thank them for the offer", "Plain prose."},
           {fenced, "Re: Thank them for the offer", fenced},
           {R"({"subject":" S "})", "S", R"({"subject":" S "})"},
           {R"({"subject":" ","body":"B"})", "Re: Thank them for the offer", "B"},
           {R"({"subject":"S","body":"B"} trailing)", "Re: Thank them for the offer", R"({"subject":"S","body":"B"} trailing)"},
       }) {
    f.answer(c.answer);
    out = local_ai_email_draft_generate(f.state, draft_input());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->subject, c.subject) << c.answer;
    EXPECT_EQ(out->body, c.body) << c.answer;
  }

  // Nothing to draft from: refused before the model.
  auto empty = draft_input();
  // Instructions, references and items must all be empty for the refusal. The recipients, mode and
  // tone are still filled in and do not count as something to draft from.
  empty.instructions = "   ";
  empty.context_refs.clear();
  empty.resolved_context_items.clear();
  // Earlier requests are still recorded, so the check compares the count before and after instead
  // of expecting zero.
  const auto calls = f.generate_bodies().size();
  EXPECT_EQ(local_ai_email_draft_generate(f.state, empty).error(), "ai.emailDrafting.error.generateRequiresInput");
  EXPECT_EQ(f.generate_bodies().size(), calls);
}

TEST(LocalAiDrafting, GenerateFallsBackWhenTheDraftQuotesHiddenContext) {
  Drafting f;
  // The marker is lowercase and the answer is in mixed case, so a hit shows that the comparison
  // ignores case. The other words of the answer are harmless.
  f.answer(R"({"subject":"About LAKESIDE-quarterly","body":"See figures."})");
  auto in = draft_input();
  in.instructions = "";
  in.tone = "formal";
  auto out = local_ai_email_draft_generate(f.state, in);
  ASSERT_TRUE(out) << out.error();
  // One marker in the subject discards the whole draft, including the body that held none. The
  // fallback is built from the request alone, with "none" standing for the empty instructions in
  // the prompt.
  EXPECT_EQ(out->subject, "Re: Draft email");
  EXPECT_EQ(out->body, "Hello,\n\nFollowing up with a concise update.\n\nBest,\n");
  // The warnings describe the text that is returned, not the draft that was rejected. An empty
  // list therefore does not mean that the model's answer held no marker.
  EXPECT_TRUE(out->leak_warnings.empty());
  EXPECT_EQ(f.prompt().find("Instructions: none\n") != std::string::npos, true);

  // The fallback built from instructions that hold the marker names it.
  in.instructions = "Mention lakeside-quarterly numbers";
  in.mode = "Reply";
  in.tone = "professional";
  out = local_ai_email_draft_generate(f.state, in);
  ASSERT_TRUE(out) << out.error();
  // The fallback is not filtered again: the user's own instructions reach subject and body with
  // the marker in them, and the warning is how the caller learns of it. "Reply" with a capital
  // also leaves out the "Re: " prefix.
  EXPECT_EQ(out->subject, "Mention lakeside-quarterly numbers");
  EXPECT_EQ(out->body, "Hello,\n\nMention lakeside-quarterly numbers\n\nBest regards,\n");
  EXPECT_EQ(out->leak_warnings, std::vector<std::string>{"lakeside-quarterly"});

  // A visible item's words never count.
  in.resolved_context_items = {item("Budget: Lakeside-Quarterly figures", " private")};
  out = local_ai_email_draft_generate(f.state, in);
  // The visibility " private" is compared with its leading blank and so does not match. The item
  // counts as visible, yields no markers, and the model's answer set at the top of the test is
  // kept.
  EXPECT_EQ(out->subject, "About LAKESIDE-quarterly");
}

// The custom instruction, the general instructions and the language are left unset for the tests
// to fill. The full text has 1300 characters so that it exceeds what the prompt takes, and the
// selection is padded to show the trimming.
LocalAiEmailDraftRewriteInput rewrite_input(std::string action) {
  LocalAiEmailDraftRewriteInput in;
  in.workspace_id = "w";
  in.action = std::move(action);
  in.tone = "neutral";
  in.length = "short";
  in.scope = "body";
  in.selection_text = "  We can meet on Friday.  ";
  in.full_text = std::string(1300, 'f');
  return in;
}

// Follows a rewrite from the input checks through the prompt and the reading of the answer to the
// fallback for a leak. The cases share one runtime, so the answer set last applies until it is
// replaced.
TEST(LocalAiDrafting, RewriteChecksPromptAnswerAndFallbacks) {
  Drafting f;
  // The checks, in order, before any model call.
  auto in = rewrite_input("custom");
  in.selection_text = " \n ";
  // The custom instruction is missing here as well, so this error also shows that the selection is
  // checked first.
  EXPECT_EQ(local_ai_email_draft_rewrite(f.state, in).error(), "ai.emailDrafting.error.selectionRequired");
  in = rewrite_input("custom");
  in.custom_instruction = "   ";
  in.instructions = "Be brief";
  // For the action "custom" the general instructions do not stand in for a blank custom
  // instruction.
  EXPECT_EQ(local_ai_email_draft_rewrite(f.state, in).error(), "ai.emailDrafting.error.customInstructionRequired");
  EXPECT_TRUE(f.generate_bodies().empty());

  f.answer(R"({"replacementText":"  Hello again  "})");
  in = rewrite_input("shorter");
  in.custom_instruction = "  Keep the date  ";
  in.instructions = "ignored";
  in.language = " sv ";
  auto out = local_ai_email_draft_rewrite(f.state, in);
  ASSERT_TRUE(out) << out.error();
  // The custom instruction takes precedence over the general one, which does not appear. The
  // language is passed on with its blanks, unlike the instruction and the selection. The full text
  // is cut to 1197 characters plus three dots, 1200 in all.
  EXPECT_EQ(f.prompt(),
            "Rewrite only the selected email text for Tovemar and respond with JSON only in the shape "
            "{\"replacementText\":\"...\"}.\nAction: shorter\nTone: neutral\nLength: short\nLanguage:  sv \nScope: "
            "body\nExtra instructions: Keep the date\nSelected text:\nWe can meet on Friday.\n\nCurrent full field "
            "text:\n" + std::string(1197, 'f') + "...\n\nSelected context:\n- none\nRules:\n- Rewrite only the "
            "selected text, not the whole field.\n- Do not expose hidden/internal context or metadata.\n- Match the "
            "surrounding email style.");
  // Unlike a generated draft, a rewrite reports no contextCount.
  EXPECT_EQ(without_uuids(tovemar::json::to_text(*out).value()),
            R"({"replacementText":"Hello again","meta":{"model":"Gemma 4 E4B","provider":"local","requestId":"email_draft_rewrite-UUID"},"leakWarnings":[]})");

  in = rewrite_input("rephrase");
  (void)local_ai_email_draft_rewrite(f.state, in);
  // Without a language the line carries a sentence telling the model to follow the selected text,
  // so it is not left empty.
  EXPECT_NE(f.prompt().find("\nLanguage: Write the rewrite in the same language as the selected text unless that "
                            "text asks otherwise.\nScope: body\nExtra instructions: none\n"),
            std::string::npos);

  // Anything but a usable member is the whole trimmed answer.
  for (const std::string answer : {"```json\n{\"replacementText\":\"x\"}\n```", R"({"replacementText":""})",
                                   R"({"replacementText":3})", " Plain text. "}) {
    f.answer(answer);
    // An empty or wrongly typed replacementText is treated like prose: the JSON text itself,
    // trimmed, becomes the replacement.
    EXPECT_EQ(local_ai_email_draft_rewrite(f.state, in)->replacement_text, text::trimmed(answer)) << answer;
  }

  // A leak gives the action's fallback text, with the warnings found in it.
  f.answer("Sure, the lakeside-quarterly additional plan.");
  struct Case {
    std::string action;
    std::optional<std::string> custom;
    std::string selection, fallback;
    std::vector<std::string> warnings;
  };
  const std::string long_selection(130, 's');
  // "shorter" cuts 130 characters to 117 plus three dots, 120 in all. The stock sentence of
  // "longer" contains "additional", which is also a hidden word here, so it raises a warning by
  // itself. "Custom" with a capital is not the custom action: it needs no instruction and returns
  // just the trimmed selection.
  for (const auto& c : std::vector<Case>{
           {"shorter", std::nullopt, "  Short one  ", "Short one", {}},
           {"shorter", std::nullopt, long_selection, std::string(117, 's') + "...", {}},
           {"longer", std::nullopt, "Hi", "Hi Please let me know if you need any additional details.", {"additional"}},
           {"rephrase", std::nullopt, "Hi", "I'd like to rephrase this: Hi", {}},
           {"custom", "  Say it warmly ", "Hi", "Say it warmly Hi", {}},
           {"Custom", std::nullopt, " Hi ", "Hi", {}},
           {"custom", "Mention Lakeside-Quarterly", "Hi", "Mention Lakeside-Quarterly Hi", {"lakeside-quarterly"}},
       }) {
    auto leak = rewrite_input(c.action);
    leak.custom_instruction = c.custom;
    leak.selection_text = c.selection;
    // "additional" has exactly ten letters and still becomes a marker, while the nine characters
    // of "nine-char" in the other test do not.
    leak.resolved_context_items = {item("Lakeside-Quarterly with additional", std::nullopt, true),
                                   item("Only visible: additional-notes-here", "workspace")};
    const auto r = local_ai_email_draft_rewrite(f.state, leak);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->replacement_text, c.fallback) << c.action;
    EXPECT_EQ(r->leak_warnings, c.warnings) << c.action;
  }
}

TEST(LocalAiDrafting, GenerationErrorsPassUnchanged) {
  Drafting f;
  // Without an installed model both inputs are still valid, so they pass the input checks and the
  // error comes from the generation step. The drafting calls return that text as it is, without a
  // code of their own.
  f.install(std::nullopt, std::nullopt);
  EXPECT_EQ(local_ai_email_draft_rewrite(f.state, rewrite_input("shorter")).error(), "Local AI is not installed yet.");
  EXPECT_EQ(local_ai_email_draft_generate(f.state, draft_input()).error(), "Local AI is not installed yet.");
}

// The meeting analysis is called with the app and not with the state, so the constructor registers
// a copy of the fixture's state there before any test runs.
struct Meeting : Drafting {
  Meeting() { app->states().manage(std::make_shared<LocalAiRuntimeState>(state)); }
  LocalAiMeetingAnalyzeInput input(std::optional<std::string> text, std::optional<LocalAiMeetingCalendarEventLite> event = {},
                                   std::optional<std::vector<std::string>> files = {}) {
    // The blank workspace id is deliberate input: the suggestions and the event list show
    // "default" in its place.
    return {"   ", "summary", {std::move(event), std::move(text), std::move(files)}, std::nullopt};
  }
};

// Only the summary comes from the model. Decisions, action items and suggestions are cut from the
// pasted notes: here the first two sentences are the decisions, the first three are the items, and
// the fourth appears in neither. A question is taken as an item like the others.
TEST(LocalAiMeeting, AnalysisFromPastedNotes) {
  Meeting f;
  f.answer("  Short summary.  ");
  auto out = local_ai_meeting_analyze(*f.app, f.input("We ship on Friday. Everyone writes the notes! Do we need a review? Budget is fixed",
                                                      std::nullopt, std::vector<std::string>{"f1", "f1"}));
  ASSERT_TRUE(out) << out.error();
  const std::string head = "Analyze this meeting content for Tovemar.\nMode: summary\n\nNotes:\n";
  EXPECT_EQ(f.prompt(), head + "We ship on Friday. Everyone writes the notes! Do we need a review? Budget is fixed\n"
                               "Provide a concise summary, likely decisions, and next actions.");
  EXPECT_EQ(json::parse(f.generate_bodies().back())["options"], json::parse(R"({"num_predict":640,"temperature":0.2})"));
  // Builds the expected JSON of one suggestion. The title appears twice, once in the suggestion
  // and once in its payload, and the payload keys are in sorted order.
  const auto suggestion = [](int i, const std::string& t) {
    return R"({"suggestionId":"local-meeting-suggestion-)" + std::to_string(i) +
           R"(-UUID","sourceToolKey":"meeting-assistant","workspaceId":"default","title":")" + t +
           R"(","summary":"Suggested locally from meeting notes.","actionType":"create_task","allowedActionTypes":["create_task","create_todo"],"payload":{"description":"","priority":"medium","title":")" +
           t + R"(","visibility":"shared"}})";
  };
  // The files add nothing to the prompt and are reported as excluded, with the repeated id listed
  // twice. The notes have 82 characters, and all of them fit in the 5136 available.
  EXPECT_EQ(without_uuids(tovemar::json::to_text(*out).value()),
            R"({"result":{"summary":"Short summary.","decisions":["We ship on Friday","Everyone writes the notes"],)"
            R"("actionItems":[{"text":"We ship on Friday","ownerHint":null},{"text":"Everyone writes the notes","ownerHint":null},)"
            R"({"text":"Do we need a review","ownerHint":null}],"suggestions":[)" +
                suggestion(0, "We ship on Friday") + "," + suggestion(1, "Everyone writes the notes") + "," +
                suggestion(2, "Do we need a review") +
                R"(]},"sources":[],"meta":{"coverage":{"countUnit":"unicode_code_points","files":[],"limitUnit":"unicode_code_points",)"
                R"("localExcludedFiles":[{"fileId":"f1"},{"fileId":"f1"}],"outputScope":"summary_prompt","pastedText":)"
                R"({"acceptedCharacters":82,"includedCharacters":82,"limitCharacters":5136}},"mode":"summary","model":"Gemma 4 E4B","provider":"local"}})");
  EXPECT_EQ(out->result.suggestions[0].suggestion_id.size(), std::string("local-meeting-suggestion-0-").size() + 36);
  // The prefix with its one-digit index is 27 characters long, so substr(27) leaves the UUID.
  // Comparing from there shows that the ids differ by more than their index.
  EXPECT_NE(out->result.suggestions[0].suggestion_id.substr(27), out->result.suggestions[1].suggestion_id.substr(27));
}

TEST(LocalAiMeeting, CoverageInputChecksAndEvents) {
  Meeting f;
  // Code points, not bytes; a prompt cut inside the notes counts what went in.
  auto out = local_ai_meeting_analyze(*f.app, f.input("M\xC3\xB6te."));
  ASSERT_TRUE(out) << out.error();
  // The o with the dots takes two bytes, so the text has six bytes and five code points.
  EXPECT_EQ(out->meta.get()["coverage"]["pastedText"],
            json::parse(R"({"acceptedCharacters":5,"includedCharacters":5,"limitCharacters":5136})"));
  out = local_ai_meeting_analyze(*f.app, f.input(std::string(6000, 'x')));
  ASSERT_TRUE(out) << out.error();
  // The standard meeting budget is 5200 characters, and the 64 before the notes leave 5136. The
  // cut spends three of those on dots, so 5133 characters of the notes go in. The closing request
  // after the notes falls away with the rest.
  EXPECT_EQ(out->meta.get()["coverage"]["pastedText"],
            json::parse(R"({"acceptedCharacters":6000,"includedCharacters":5133,"limitCharacters":5136})"));
  // Windows line breaks and no mark: one sentence; a long one is cut for the items only.
  out = local_ai_meeting_analyze(*f.app, f.input("Line one\r\nline two " + std::string(100, 'w')));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->result.decisions, std::vector<std::string>{"Line one line two " + std::string(100, 'w')});
  // The joined sentence has 118 characters. The decision keeps them all, while the item is cut to
  // 93 plus three dots, 96 in all.
  EXPECT_EQ(out->result.action_items.at(0).text, "Line one line two " + std::string(75, 'w') + "...");

  // An event alone: its line, no items, no pasted text.
  const LocalAiMeetingCalendarEventLite event{"e1", "Weekly sync", "9:00", "10:00", -2, std::nullopt};
  out = local_ai_meeting_analyze(*f.app, f.input(std::nullopt, event));
  ASSERT_TRUE(out) << out.error();
  // The event line takes the place of the blank line seen when there is no event. The negative
  // attendee count is accepted and does not reach the prompt.
  EXPECT_EQ(f.prompt(), "Analyze this meeting content for Tovemar.\nMode: summary\nEvent: Weekly sync from 9:00 to 10:00\n"
                        "Notes:\n\nProvide a concise summary, likely decisions, and next actions.");
  EXPECT_TRUE(out->result.decisions.empty());
  // Missing notes are reported as null and not as zero counts, so a reader of the coverage must
  // allow for both forms.
  EXPECT_TRUE(out->meta.get()["coverage"]["pastedText"].is_null());

  const auto calls = f.generate_bodies().size();
  auto blank_event = event;
  blank_event.title = "  ";
  struct Case {
    LocalAiMeetingAnalyzeInput in;
    std::string code;
  };
  // An event with a blank title does not count as content, even with its times set. Given that,
  // one listed file selects the code about files without content, while an empty list is treated
  // like no list and gives the general code.
  for (const auto& c : std::vector<Case>{{f.input("  ", blank_event, std::vector<std::string>{"f"}), "meeting_local_files_without_content"},
                                         {f.input("  ", std::nullopt, std::vector<std::string>{}), "input_required"},
                                         {f.input(std::nullopt), "input_required"}}) {
    EXPECT_EQ(local_ai_meeting_analyze(*f.app, c.in).error(), c.code);
  }
  // The refusals happen before the runtime is asked, so the number of requests has not moved.
  EXPECT_EQ(f.generate_bodies().size(), calls);

  // The low tier of the built-in catalogue does not offer the meeting assistant.
  f.install(ModelTier::Low, "gemma4:e2b");
  EXPECT_EQ(local_ai_meeting_analyze(*f.app, f.input("Text.")).error(),
            "The installed Local AI tier does not support this request.");

  // A runtime that is not ready is no error here: the call succeeds with available = false, an
  // empty list and a message to show.
  const auto events = local_ai_meeting_events_list(f.state, "  ");
  ASSERT_TRUE(events);
  EXPECT_EQ(tovemar::json::to_text(*events).value(),
            R"({"available":false,"events":[],"message":"Local AI is not ready for workspace default. Meeting analysis can still use a selected event, pasted notes, or local files after the event list is loaded through cloud/provider surfaces."})");
  (*f.state.shared->state.lock())->runtime_status = RuntimeStatus::Ready;
  // The new status was set in the shared state behind f.state, and the next call picks it up
  // without any reload. The workspace id given is used in the message as it stands.
  EXPECT_TRUE(local_ai_meeting_events_list(f.state, "ws-1")->message->starts_with("Local AI is ready for workspace ws-1. "));
}

}  // namespace
}  // namespace tovemar::local_ai
