// The assistance routines without a runtime: sentence cutting, the context
// block and leak markers, recipient lines, the fallback draft, the budget
// table, prompt fitting, the input readers and the result records.
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "features/local_ai/assist/assist_text.h"
#include "features/local_ai/assist/generate.h"

namespace tovemar::local_ai {
namespace {

using Strings = std::vector<std::string>;

// A sentence ends at a full stop, an exclamation mark or a question mark, and the mark itself is
// dropped. The cut knows nothing of decimals or abbreviations, so "Pay 3.50 e.g. now" falls into
// four pieces. Trimming covers Unicode blanks as well, as the em spaces around "Ok" show.
TEST(LocalAiAssistText, SentenceCutting) {
  // max caps the sentences kept, not the marks passed. "Wait... what!? ok" falls into six pieces,
  // three of them blank; if blank ones counted, a max of 5 would lose "ok".
  struct Case {
    std::string text;
    std::size_t max;
    Strings want;
  };
  const Case cases[] = {
      {"First one. Second one?  third without mark", 3, {"First one", "Second one", "third without mark"}},
      {"First one. Second one?  third without mark", 2, {"First one", "Second one"}},
      {"Wait... what!? ok", 5, {"Wait", "what", "ok"}},
      {" . ! ? ", 3, {}},
      {"", 3, {}},
      {"One. Two.", 0, {}},
      {"Pay 3.50 e.g. now", 9, {"Pay 3", "50 e", "g", "now"}},
      {"no mark at all  ", 2, {"no mark at all"}},
      {"Fin\xC3\xA9. \xE2\x80\x83Ok\xE2\x80\x83", 2, {"Fin\xC3\xA9", "Ok"}},
  };
  for (const auto& c : cases) EXPECT_EQ(collect_sentences(c.text, c.max), c.want) << c.text;
  // Lines are joined before the cut: a CRLF pair or a lone line feed becomes one space, while a
  // lone carriage return stays inside its sentence.
  EXPECT_EQ(split_sentences("line one\r\ncontinues\nhere. Next\rpart.", 3),
            (Strings{"line one continues here", "Next\rpart"}));
}

// Fixes the identifying values so that a test spells out just what decides whether content is
// hidden: the visibility, the hidden flag and the paraphrase flag. An omitted flag is an empty
// optional, which is a different input from an explicit false.
LocalAiEmailDraftResolvedContextItemInput item(std::string content, std::optional<std::string> visibility = {},
                                               std::optional<bool> hidden = {}, std::optional<bool> paraphrase = {}) {
  // The braces fill the struct by position, so moving a member there would shift these values. The
  // same order, with the content sixth, is used by the array form in the InputReaders test.
  return {"crm", "r1", "Deal", std::move(visibility), hidden, std::move(content), paraphrase};
}

TEST(LocalAiAssistText, ContextBlockAndHiddenRule) {
  // With nothing selected the block still holds a line, so the prompt section that embeds it is
  // not left blank.
  EXPECT_EQ(build_selected_context_block({}, {}), "- none");
  // One item for each way through the rule: a private visibility in any letter case hides, the
  // paraphrase flag hides even beside hidden = false, and the last two stay visible. A missing
  // visibility is printed as "workspace". The 500 characters are cut to 417 plus three dots, 420
  // in all.
  const std::vector<LocalAiEmailDraftResolvedContextItemInput> items = {
      item("secret", "PRIVATE"), item("para", std::nullopt, false, true), item("open", std::nullopt, false),
      item(std::string(500, 'x'))};
  // A reference carries no content, so it is reduced to one "reference only" line, and neither its
  // private visibility nor its flag brings in the hidden rule. References are the first argument
  // but are written after the items.
  const std::vector<LocalAiEmailDraftContextRefInput> refs = {{"notes", "n1", "Plan", "private", true}};
  const std::string hidden = "Treat as hidden internal context. Paraphrase only and do not quote directly.";
  EXPECT_EQ(build_selected_context_block(refs, items),
            "- crm | Deal | PRIVATE | " + hidden + "\nsecret\n- crm | Deal | workspace | " + hidden +
                "\npara\n- crm | Deal | workspace | Visible selected context.\nopen\n"
                "- crm | Deal | workspace | Visible selected context.\n" +
                std::string(417, 'x') + "...\n- notes | Plan | reference only");
}

// Markers are the long words of hidden items, lowercased and listed once in the order first met.
// "nine-char" has nine characters and is too short. A hyphen or an at sign stays inside a word,
// while a full stop or a non-ASCII letter ends it, which leaves "terialongword" from the third
// item. The workspace item adds nothing.
TEST(LocalAiAssistText, HiddenMarkersAndLeakFilter) {
  const std::vector<LocalAiEmailDraftResolvedContextItemInput> items = {
      item("Mail Anna.Berg-Lund@Example.com about nine-char and Budgetplan2026, budgetplan2026 again", "private"),
      item("visibleveryLongWord everywhere", "workspace"),
      item("caf\xC3\xA9terialongword longwordpart", std::nullopt, true),
  };
  // "Anna.Berg-Lund@Example.com" splits at the full stops.
  EXPECT_EQ(collect_hidden_context_markers(items),
            (Strings{"berg-lund@example", "budgetplan2026", "terialongword", "longwordpart"}));
  // Only the first twelve long words of an item are read, repeats counted.
  std::string many;
  for (int i = 0; i < 12; ++i) many += "repeatedword ";
  many += "thirteenthword";
  // The twelve repeats use up the quota although they yield a single marker, so "thirteenthword"
  // is not reached.
  EXPECT_EQ(collect_hidden_context_markers({item(many, "private")}), (Strings{"repeatedword"}));

  EXPECT_EQ(filter_strings_matching({}, "anything"), Strings{});
  // The result holds the markers found in the text, not the hits: "budgetplan2026" occurs twice
  // and is returned once.
  EXPECT_EQ(filter_strings_matching({"budgetplan2026", "absentword1", "longwordpart"},
                                    "see budgetplan2026 and budgetplan2026 plus longwordpart"),
            (Strings{"budgetplan2026", "longwordpart"}));
}

TEST(LocalAiAssistText, WorkspaceRequestsRecipientsAndFallbackDraft) {
  // Length alone decides above 120 characters, so 121 characters of filler count as a request and
  // 120 do not. Shorter text has to match by its wording, whatever the letter case.
  EXPECT_TRUE(is_workspace_request(std::string(121, 'z')));
  EXPECT_FALSE(is_workspace_request(std::string(120, 'z')));
  EXPECT_TRUE(is_workspace_request("Is the PLANET round"));
  EXPECT_TRUE(is_workspace_request("please follow-up"));
  EXPECT_FALSE(is_workspace_request("Hello there"));

  // An entry is dropped when its address is blank, even if it has a name. "none" stands in when no
  // entry survives.
  EXPECT_EQ(build_recipient_line("To", {{"  ", "Nobody"}}), "To: none");
  // Address and name are both trimmed, and a name that is blank after trimming gives the bare
  // address without angle brackets.
  EXPECT_EQ(build_recipient_line("Cc", {{" a@x.se ", "  "}, {"b@x.se", " Bo "}, {"", std::nullopt}}),
            "Cc: a@x.se, Bo <b@x.se>");

  LocalAiEmailDraftGenerateInput input;
  input.mode = "reply";
  input.tone = "Professional";
  input.instructions = "   ";
  // Blank instructions are treated as absent, so subject and body both use their stock wording.
  // Mode and tone are compared exactly: "reply" earns the "Re: " prefix, while "Professional"
  // misses the "Best regards," closing and gets the plain "Best,".
  EXPECT_EQ(build_fallback_email_subject(input), "Re: Draft email");
  EXPECT_EQ(build_fallback_email_body(input), "Hello,\n\nFollowing up with a concise update.\n\nBest,\n");
  input.mode = "Reply";
  input.tone = "casual";
  input.instructions = " " + std::string(60, 'y') + " ";
  // "Reply" with a capital gets no prefix. The 60 characters are cut to 49 plus three dots, 52 in
  // all, for the subject only; the body below keeps all 60.
  EXPECT_EQ(build_fallback_email_subject(input), std::string(49, 'y') + "...");
  EXPECT_EQ(build_fallback_email_body(input), "Hello,\n\n" + std::string(60, 'y') + "\n\nThanks,\n");
  input.tone = "professional";
  EXPECT_TRUE(build_fallback_email_body(input).ends_with("\n\nBest regards,\n"));
}

// A budget depends on feature, action and tier together. The last row differs from a known feature
// by one capital letter and gets 3000 and 260, the same as "workspace_query" on the low tier, so
// an unknown name yields a small budget and not an error.
TEST(LocalAiAssistText, BudgetTable) {
  struct Case {
    const char* feature;
    const char* action;
    ModelTier tier;
    std::size_t limit;
    std::uint32_t predict;
    float temperature;
  };
  const Case cases[] = {
      {"note_review", "review_note_draft", ModelTier::Low, 3200, 420, 0.15f},
      {"note_review", "review_note_draft", ModelTier::High, 5200, 640, 0.15f},
      {"note_review", "other", ModelTier::Standard, 4400, 360, 0.2f},
      {"meeting_assistant", "anything", ModelTier::Standard, 5200, 640, 0.2f},
      {"communications_ai", "draft_reply", ModelTier::Low, 3200, 420, 0.2f},
      {"communications_ai", "draft_reply", ModelTier::High, 4800, 640, 0.2f},
      {"communications_ai", "summarize", ModelTier::Standard, 4600, 520, 0.2f},
      {"workspace_ai_assistant", "ask_about_workspace", ModelTier::Low, 3200, 420, 0.3f},
      {"workspace_ai_assistant", "generate_weekly_update", ModelTier::Standard, 5400, 720, 0.2f},
      {"workspace_ai_assistant", "workspace_query", ModelTier::Low, 3000, 260, 0.2f},
      {"workspace_ai_assistant", "suggest_tasks_from_notes", ModelTier::High, 4400, 360, 0.2f},
      {"Note_review", "review_note_draft", ModelTier::Low, 3000, 260, 0.2f},
  };
  for (const auto& c : cases) {
    const auto b = local_ai_generation_budget(c.feature, c.action, c.tier);
    EXPECT_EQ(b.prompt_char_limit, c.limit) << c.feature << "/" << c.action;
    EXPECT_EQ(b.num_predict, c.predict) << c.feature << "/" << c.action;
    // Exact comparison of floats works here because both sides come from the same literals, with
    // no arithmetic in between.
    EXPECT_EQ(b.temperature, c.temperature) << c.feature << "/" << c.action;
  }
}

TEST(LocalAiAssistText, PromptFittingCountsCharacters) {
  const std::string a = "\xC3\xA5";  // one character, two bytes
  std::string at_limit;
  for (int i = 0; i < 10; ++i) at_limit += a;
  // The surrounding blanks go before the count, so ten characters in twenty bytes just fit and
  // come back unchanged.
  const auto same = fit_local_ai_prompt("  " + at_limit + "\n", 10);
  EXPECT_EQ(same.text, at_limit);
  EXPECT_EQ(same.prompt_chars, 10u);
  const auto cut = fit_local_ai_prompt(at_limit + a, 10);
  // Eleven characters against a limit of 10 leave seven, which is 14 bytes, plus three dots to
  // make ten. The note is added on top of the limit. prompt_chars is 7 because it counts the
  // prompt text kept, without dots or note.
  EXPECT_EQ(cut.text, at_limit.substr(0, 14) + "..." + std::string(kPromptTruncatedNote));
  EXPECT_EQ(cut.prompt_chars, 7u);
  EXPECT_EQ(fit_local_ai_prompt(" \t ", 10).text, "");
}

TEST(LocalAiAssistText, ResponseMetaIds) {
  const auto a = local_ai_response_meta("note_review", "gemma4:e4b");
  const auto b = local_ai_response_meta("note_review", "gemma4:e4b");
  EXPECT_NE(a.request_id, b.request_id);
  // The pattern is a version 4 UUID behind the action name: the third group starts with 4 and the
  // fourth with 8, 9, a or b. The id is random, so the JSON check below splices it in.
  EXPECT_TRUE(std::regex_match(a.request_id,
                               std::regex("note_review-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(*json::to_text(a), R"({"provider":"local","model":"gemma4:e4b","requestId":")" + a.request_id +
                                   R"(","action":"note_review"})");
}

// The readers take a struct either as an object with named keys or as an array read by position,
// and the two forms may be nested in each other.
TEST(LocalAiAssistText, InputReaders) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The first array holds five values and its message says 6, so that number is not simply the
  // count of values given. The second row omits the language and still reads.
  const Case rewrite[] = {
      {R"(["w","shorter",null,"t","l"])",
       "invalid length 6, expected struct LocalAiEmailDraftRewriteInput with 12 elements"},
      {R"({"workspaceId":"w","action":"a","tone":"t","length":"l","scope":"s","selectionText":"x","fullText":"y",)"
       R"("contextRefs":[],"resolvedContextItems":[["s","r","l",null,null,"c",null]]})",
       ""},
  };
  for (const auto& c : rewrite) {
    const auto r = json::from_value<LocalAiEmailDraftRewriteInput>(nlohmann::json::parse(c.text));
    // An empty error text marks a row that must parse.
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_FALSE(r->language.has_value());
      EXPECT_EQ(r->resolved_context_items.at(0).content, "c");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // In the second row "mode" and "tone" are absent too, yet the wrong type of workspaceId is what
  // gets reported.
  const Case generate[] = {
      {R"({"workspaceId":"w","mode":"m"})", "missing field `tone`"},
      {R"({"workspaceId":7})", "invalid type: integer `7`, expected a string"},
      {R"(null)", "invalid type: null, expected struct LocalAiEmailDraftGenerateInput"},
  };
  for (const auto& c : generate) {
    const auto r = json::from_value<LocalAiEmailDraftGenerateInput>(nlohmann::json::parse(c.text));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
  // The name is optional in the struct, but the array form still needs a value in its place.
  const auto recipient = json::from_value<LocalAiEmailDraftRecipientInput>(nlohmann::json::parse(R"(["a@x.se"])"));
  ASSERT_FALSE(recipient.has_value());
  EXPECT_EQ(recipient.error(), "invalid length 1, expected struct LocalAiEmailDraftRecipientInput with 2 elements");
  const auto meeting = json::from_text<LocalAiMeetingAnalyzeInput>(
      R"(["w","notes",[["e","T","s","e",-3,null],null,null],null])");
  ASSERT_TRUE(meeting.has_value()) << meeting.error();
  // A negative count is read as it stands; the reader does no range check.
  EXPECT_EQ(meeting->input.event->attendee_count, -3);
}

// An empty optional is written as null and an empty list as [], so a consumer finds the same keys
// whatever is filled in.
TEST(LocalAiAssistText, ResultRecordsWriteEveryMemberInOrder) {
  LocalAiAnswer answer{"A", {{"note", "N", "n1", std::nullopt}}, {}, {"local", "m", "x-1", "x"}};
  EXPECT_EQ(*json::to_text(answer),
            R"({"answer":"A","sources":[{"type":"note","title":"N","identifier":"n1","excerpt":null}],)"
            R"("suggestions":[],"meta":{"provider":"local","model":"m","requestId":"x-1","action":"x"}})");

  // The keys go in with provider first but come out sorted, because nlohmann::json keeps object
  // members in key order. The typed structs around it keep their own order.
  nlohmann::json meta = nlohmann::json::object();
  meta["provider"] = "local";
  meta["model"] = "m";
  meta["requestId"] = "r";
  meta["contextCount"] = 2;
  LocalAiEmailDraftResult draft{"S", "B", json::Value(meta), {"w1"}};
  EXPECT_EQ(*json::to_text(draft),
            R"({"subject":"S","body":"B","meta":{"contextCount":2,"model":"m","provider":"local","requestId":"r"},)"
            R"("leakWarnings":["w1"]})");

  LocalAiSuggestion suggestion{"s1", "tool", "w", "T", std::nullopt, "create_task", {"create_task"},
                               json::Value(nlohmann::json{{"title", "T"}})};
  EXPECT_EQ(*json::to_text(suggestion),
            R"({"suggestionId":"s1","sourceToolKey":"tool","workspaceId":"w","title":"T","summary":null,)"
            R"("actionType":"create_task","allowedActionTypes":["create_task"],"payload":{"title":"T"}})");

  // Only summary and meta are set; the other members start as empty optionals and must still show
  // up as null.
  LocalAiCommunicationsAnalysis analysis;
  analysis.summary = "S";
  analysis.meta = {"local", "m", "summarize-1", "summarize"};
  EXPECT_EQ(*json::to_text(analysis),
            R"({"summary":"S","replyDraft":null,"actionPoints":null,"suggestedTasks":null,"suggestedNote":null,)"
            R"("meta":{"provider":"local","model":"m","requestId":"summarize-1","action":"summarize"}})");

  // usedSources is 0 although one source is listed: writing copies the members and does not
  // reconcile them.
  LocalAiQueryAnswer query{"none", {{"task", "t1", "w", "T", std::nullopt, std::nullopt, std::nullopt}}, {},
                           {0, std::nullopt, "no_relevant_sources"}};
  EXPECT_EQ(*json::to_text(query),
            R"({"answer":"none","sources":[{"sourceKind":"task","sourceId":"t1","workspaceId":"w","title":"T",)"
            R"("snippet":null,"createdAt":null,"updatedAt":null}],"suggestions":[],)"
            R"("meta":{"usedSources":0,"mode":null,"result":"no_relevant_sources"}})");
}

}  // namespace
}  // namespace tovemar::local_ai
