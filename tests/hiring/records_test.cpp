// The hiring records of a bootstrap page: what each reader accepts and
// refuses in its object and array forms (kinds, the i64 bound, repeated,
// missing and case-changed keys, positional lengths, nested lists).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "features/hiring/hiring_bootstrap_records.h"
#include "json/json.h"

namespace tovemar::hiring {
namespace {

using nlohmann::json;

// Dumps the value to text and parses that text again, so the reader under test works on JSON text
// rather than on the tree built here. The error is dropped and just success comes back. Since a
// json object holds a key once, cases that need a repeated key go through reads_text instead.
template <class T>
bool reads(const json& value) {
  return tovemar::json::from_text<T>(value.dump()).has_value();
}
// Takes the text as written, for input that a dumped json value would not reproduce: the spelling
// 1e3, or one key given twice.
template <class T>
bool reads_text(const std::string& text) {
  return tovemar::json::from_text<T>(text).has_value();
}

// Holds accepted edge values on purpose: an empty title, a null createdAt and a negative
// serverVersion. archivedAt is left out, so reading this record also shows that the key is
// optional.
json session() {
  return {{"id", "s"}, {"workspaceId", "w"}, {"createdByUserId", "u"}, {"title", ""}, {"status", "open"},
          {"currentStepKey", "intake"}, {"sourceToolKey", "t"}, {"createdAt", nullptr}, {"updatedAt", 2},
          {"serverVersion", -4}};
}
json step() {
  return {{"id", "st"}, {"sessionId", "s"}, {"workspaceId", "w"}, {"createdByUserId", "u"}, {"stepKey", "k"},
          {"orderIndex", 1}, {"status", "pending"}, {"createdAt", 1}, {"updatedAt", 2}, {"serverVersion", 3}};
}
// Four optional keys are left out here: summaryMd, freeTextMd, structuredFieldsJson and
// exampleAnnouncementsJson. The version must stay 2, because a row in RefusedObjects searches the
// dumped text for that exact key and number.
json posting() {
  return {{"id", "p"}, {"sessionId", "s"}, {"workspaceId", "w"}, {"createdByUserId", "u"}, {"roleTitle", "Dev"},
          {"version", 2}, {"createdAt", 1}, {"updatedAt", 2}, {"serverVersion", 3}};
}
// fieldsJson is left out, which the object form accepts; in the array form its place has to be
// filled with null.
json form() {
  return {{"id", "t"}, {"jobPostingId", "p"}, {"workspaceId", "w"}, {"createdByUserId", "u"},
          {"submissionLimitPerDay", 5}, {"active", true}, {"submissionToken", "tok"}, {"createdAt", 1},
          {"updatedAt", 2}, {"serverVersion", 3}};
}
json candidate() {
  return {{"id", "c"}, {"sessionId", "s"}, {"workspaceId", "w"}, {"createdByUserId", "u"}, {"displayName", "Ann"},
          {"sourceKind", "referral"}, {"createdAt", 1}, {"updatedAt", 2}, {"serverVersion", 3}};
}
// rawPayloadJson and candidateRecordId are left out; positional() turns them into nulls in the
// middle of the array.
json submission() {
  return {{"id", "i"}, {"templateId", "t"}, {"jobPostingId", "p"}, {"workspaceId", "w"}, {"createdByUserId", "u"},
          {"status", "new"}, {"submittedAt", 1}, {"createdAt", 1}, {"updatedAt", 2}, {"serverVersion", 3}};
}
json score() { return {{"id", "cs"}, {"criterionKey", "k"}, {"weight", 1}, {"createdAt", 1}, {"updatedAt", 2}}; }
json question() { return {{"id", "q"}, {"questionMd", "Why?"}, {"createdAt", 1}, {"updatedAt", 2}}; }
// Both nested lists are left out, so this is also the case for their defaults. overallScore is a
// whole number although it is read as a double, and generatedAt is a string holding digits, which
// has to stay a string.
json evaluation() {
  return {{"id", "e"}, {"candidateId", "c"}, {"jobPostingId", "p"}, {"workspaceId", "w"}, {"createdByUserId", "u"},
          {"version", 3}, {"overallScore", 87}, {"rubricVersion", "r1"}, {"generatedAt", "42"},
          {"createdAt", 1}, {"updatedAt", 2}, {"serverVersion", 4}};
}
// answeredAt is a boolean: the reader takes a time key of that kind as it stands, so a strange
// time value does not refuse the record.
json answer() {
  return {{"id", "a"}, {"questionId", "q"}, {"workspaceId", "w"}, {"createdByUserId", "u"},
          {"answeredByUserId", "v"}, {"answerMd", ""}, {"answeredAt", true}, {"createdAt", 1}, {"updatedAt", 2},
          {"serverVersion", 7}};
}

// Changes the first match only. The searched text must be present: otherwise find gives npos and
// replace throws std::out_of_range, so a changed builder cannot leave a row testing unaltered
// text.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}
// Works on its own copy, so calls can be nested and the builder's value is not shared. An existing
// key is overwritten and a new one added; a null value stays as a key holding null, which is a
// different case from a missing key.
json with(json object, const std::string& key, const json& value) {
  object[key] = value;
  return object;
}
// Erasing a key that is not there changes nothing, so a misspelt key leaves the record whole and
// the row expecting a refusal fails.
json without(json object, const std::string& key) {
  object.erase(key);
  return object;
}

// The baseline for the refusals below: a builder has to read unchanged before a refusal can be put
// down to the one thing a row alters.
TEST(HiringRecords, EveryRecordReadsItsObjectForm) {
  EXPECT_TRUE(reads<SyncBootstrapHiringSessionDto>(session()));
  EXPECT_TRUE(reads<SyncBootstrapHiringWorkflowStepDto>(step()));
  EXPECT_TRUE(reads<SyncBootstrapJobPostingDto>(posting()));
  EXPECT_TRUE(reads<SyncBootstrapIntakeFormTemplateDto>(form()));
  EXPECT_TRUE(reads<SyncBootstrapCandidateRecordDto>(candidate()));
  EXPECT_TRUE(reads<SyncBootstrapIntakeSubmissionDto>(submission()));
  EXPECT_TRUE(reads<SyncBootstrapMatchCriterionScoreDto>(score()));
  EXPECT_TRUE(reads<SyncBootstrapClarificationQuestionDto>(question()));
  EXPECT_TRUE(reads<SyncBootstrapMatchEvaluationDto>(evaluation()));
  EXPECT_TRUE(reads<SyncBootstrapClarificationAnswerDto>(answer()));
}

TEST(HiringRecords, ValuesAndDefaultsAsSent) {
  // Calls from_text directly rather than reads(), since the parsed fields and the error text are
  // needed.
  auto e = tovemar::json::from_text<SyncBootstrapMatchEvaluationDto>(evaluation().dump());
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->overall_score, 87.0);
  EXPECT_TRUE(e->criterion_scores.empty());
  EXPECT_TRUE(e->clarification_questions.empty());
  // The time is kept as the JSON value that was sent: the string "42", not the number 42.
  EXPECT_EQ(e->generated_at.get(), json("42"));

  // Null has two outcomes in one record: for archivedAt it means no value, while createdAt keeps
  // the null as its JSON value.
  auto s = tovemar::json::from_text<SyncBootstrapHiringSessionDto>(with(session(), "archivedAt", nullptr).dump());
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->archived_at.has_value());
  EXPECT_TRUE(s->created_at.get().is_null());
  EXPECT_EQ(s->server_version, -4);
  EXPECT_EQ(s->title, "");

  // An empty summaryMd is a present value, unlike the missing freeTextMd. For the raw JSON fields
  // the difference disappears: the missing structuredFieldsJson and the null
  // exampleAnnouncementsJson both end as JSON null.
  auto p = tovemar::json::from_text<SyncBootstrapJobPostingDto>(
      with(with(posting(), "summaryMd", ""), "exampleAnnouncementsJson", nullptr).dump());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->summary_md, std::optional<std::string>(""));
  EXPECT_TRUE(p->structured_fields_json.get().is_null());
  EXPECT_TRUE(p->example_announcements_json.get().is_null());
  EXPECT_FALSE(p->free_text_md.has_value());

  auto c = tovemar::json::from_text<SyncBootstrapMatchCriterionScoreDto>(with(score(), "score", 87.5).dump());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->score, std::optional<double>(87.5));
  EXPECT_EQ(c->weight, 1.0);
  EXPECT_FALSE(c->confidence.has_value());
}

// Each row: a record broken one way, which refuses it.
TEST(HiringRecords, RefusedObjects) {
  // The read happens while the table is being built; the loop below merely checks the stored
  // results, with the label telling which row failed.
  struct Case {
    const char* what;
    bool read;
  };
  // Integers are judged by spelling as well as value: 3.0 and 1e3 are refused though both are
  // whole, and 9223372036854775808 is one more than the largest i64. For the changed key case,
  // candidateid counts as unknown and is skipped, so the record fails for want of candidateId. The
  // bad nested question is an array of one element where the array form needs six.
  const Case cases[] = {
      {"missing id", reads<SyncBootstrapHiringSessionDto>(without(session(), "id"))},
      {"missing time key", reads<SyncBootstrapHiringSessionDto>(without(session(), "updatedAt"))},
      {"null text", reads<SyncBootstrapHiringSessionDto>(with(session(), "title", nullptr))},
      {"number as text", reads<SyncBootstrapHiringWorkflowStepDto>(with(step(), "stepKey", 4))},
      {"text as integer", reads<SyncBootstrapHiringWorkflowStepDto>(with(step(), "orderIndex", "1"))},
      {"3.0 as integer", reads<SyncBootstrapJobPostingDto>(with(posting(), "version", 3.0))},
      {"1e3 as integer", reads_text<SyncBootstrapJobPostingDto>(replaced(posting().dump(), "\"version\":2", "\"version\":1e3"))},
      {"above i64", reads_text<SyncBootstrapClarificationAnswerDto>(
                        R"({"id":"a","questionId":"q","workspaceId":"w","createdByUserId":"u","answeredByUserId":"v",)"
                        R"("answerMd":"","answeredAt":1,"createdAt":1,"updatedAt":1,"serverVersion":9223372036854775808})")},
      {"optional text as number", reads<SyncBootstrapCandidateRecordDto>(with(candidate(), "resumeFileId", 5))},
      {"flag as number", reads<SyncBootstrapIntakeFormTemplateDto>(with(form(), "active", 1))},
      {"score as text", reads<SyncBootstrapMatchEvaluationDto>(with(evaluation(), "overallScore", "87"))},
      {"score null", reads<SyncBootstrapMatchEvaluationDto>(with(evaluation(), "overallScore", nullptr))},
      {"weight null", reads<SyncBootstrapMatchCriterionScoreDto>(with(score(), "weight", nullptr))},
      {"scores null", reads<SyncBootstrapMatchEvaluationDto>(with(evaluation(), "criterionScores", nullptr))},
      {"bad nested score",
       reads<SyncBootstrapMatchEvaluationDto>(with(evaluation(), "criterionScores", json::array({without(score(), "weight")})))},
      {"bad nested question", reads<SyncBootstrapMatchEvaluationDto>(
                                  with(evaluation(), "clarificationQuestions", json::array({json::array({"q"})})))},
      {"record as null", reads_text<SyncBootstrapClarificationQuestionDto>("null")},
      {"record as text", reads_text<SyncBootstrapIntakeSubmissionDto>("\"i\"")},
      {"repeated key", reads_text<SyncBootstrapClarificationQuestionDto>(
                           R"({"id":"q","questionMd":"a","questionMd":"b","createdAt":1,"updatedAt":1})")},
      {"key in other case", reads<SyncBootstrapMatchEvaluationDto>(
                                with(without(evaluation(), "candidateId"), "candidateid", "c"))},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.read) << c.what;

  // Unknown keys are skipped however often they repeat; a nested record's
  // creator or version is not among its keys.
  EXPECT_TRUE(reads_text<SyncBootstrapClarificationQuestionDto>(
      R"({"id":"q","x":1,"questionMd":"a","x":[2],"createdAt":1,"updatedAt":1,"createdByUserId":"z"})"));
  // The second score carries a serverVersion and is still accepted, as the key is skipped like
  // other unknown ones. An empty list of questions is as good as a missing one.
  EXPECT_TRUE(reads<SyncBootstrapMatchEvaluationDto>(
      with(with(evaluation(), "criterionScores", json::array({score(), with(score(), "serverVersion", 9)})),
           "clarificationQuestions", json::array())));
}

// Builds the array form by taking the object's values in the order of keys. A key the object
// lacks, or a place past the end of keys, becomes null, and a smaller length cuts the tail off.
// Checking contains first matters, because operator[] on a const json must not be given a missing
// key. For question() with length 5 the result is ["q","Why?",null,null,1].
json positional(const json& object, const std::vector<std::string>& keys, std::size_t length) {
  json out = json::array();
  for (std::size_t i = 0; i < length; ++i) {
    out.push_back(i < keys.size() && object.contains(keys[i]) ? object[keys[i]] : json(nullptr));
  }
  return out;
}

TEST(HiringRecords, PositionalLengths) {
  // The order is what gives the elements their meaning. serverVersion is the twelfth and the two
  // nested lists come last, which is what lets them be left off.
  const std::vector<std::string> e_keys = {"id", "candidateId", "jobPostingId", "workspaceId", "createdByUserId",
                                           "version", "overallScore", "rubricVersion", "generatedAt", "createdAt",
                                           "updatedAt", "serverVersion", "criterionScores", "clarificationQuestions"};
  // The lists are set to empty arrays because positional() would otherwise put null in their
  // places, and a null list of scores is refused in the object form.
  json e = with(with(evaluation(), "criterionScores", json::array()), "clarificationQuestions", json::array());
  // With 11 elements serverVersion is missing; 12 leaves out both lists, 13 the second one, 14 has
  // everything, and 15 is one too many.
  const std::pair<std::size_t, bool> evaluation_lengths[] = {{11, false}, {12, true}, {13, true}, {14, true},
                                                             {15, false}};
  for (const auto& [n, ok] : evaluation_lengths) {
    // Capped at the 14 known keys, so that the fifteenth element is the empty array added next and
    // not a null filler.
    json a = positional(e, e_keys, std::min<std::size_t>(n, 14));
    if (n == 15) a.push_back(json::array());
    EXPECT_EQ(reads<SyncBootstrapMatchEvaluationDto>(a), ok) << n << " elements";
  }

  const std::vector<std::string> t_keys = {"id", "jobPostingId", "workspaceId", "createdByUserId", "fieldsJson",
                                           "submissionLimitPerDay", "active", "submissionToken", "createdAt",
                                           "updatedAt", "serverVersion"};
  // Ten elements stop just before serverVersion. With eleven the record reads, the missing
  // fieldsJson standing as null in the fifth place.
  EXPECT_FALSE(reads<SyncBootstrapIntakeFormTemplateDto>(positional(form(), t_keys, 10)));
  EXPECT_TRUE(reads<SyncBootstrapIntakeFormTemplateDto>(positional(form(), t_keys, 11)));  // null fields
  EXPECT_FALSE(reads<SyncBootstrapIntakeFormTemplateDto>(positional(form(), t_keys, 4)));

  // The two optional texts stand before the times, so a shorter array cannot leave them out: they
  // have to be sent as null. Five elements lose updatedAt, four lose both times.
  const std::vector<std::string> q_keys = {"id", "questionMd", "criterionKey", "suggestedFollowUp", "createdAt",
                                           "updatedAt"};
  auto q = tovemar::json::from_text<SyncBootstrapClarificationQuestionDto>(positional(question(), q_keys, 6).dump());
  ASSERT_TRUE(q) << q.error();
  EXPECT_FALSE(q->criterion_key.has_value());
  EXPECT_FALSE(q->suggested_follow_up.has_value());
  EXPECT_FALSE(reads<SyncBootstrapClarificationQuestionDto>(positional(question(), q_keys, 5)));
  EXPECT_FALSE(reads<SyncBootstrapClarificationQuestionDto>(positional(question(), q_keys, 4)));

  const std::vector<std::string> a_keys = {"id", "questionId", "workspaceId", "createdByUserId", "answeredByUserId",
                                           "answerMd", "answeredAt", "createdAt", "updatedAt", "serverVersion"};
  // All ten places are needed here, as serverVersion is the last one and has no default.
  EXPECT_TRUE(reads<SyncBootstrapClarificationAnswerDto>(positional(answer(), a_keys, 10)));
  EXPECT_FALSE(reads<SyncBootstrapClarificationAnswerDto>(positional(answer(), a_keys, 9)));

  const std::vector<std::string> i_keys = {"id", "templateId", "jobPostingId", "workspaceId", "createdByUserId",
                                           "rawPayloadJson", "status", "candidateRecordId", "submittedAt",
                                           "createdAt", "updatedAt", "serverVersion"};
  EXPECT_TRUE(reads<SyncBootstrapIntakeSubmissionDto>(positional(submission(), i_keys, 12)));
  EXPECT_FALSE(reads<SyncBootstrapIntakeSubmissionDto>(positional(submission(), i_keys, 11)));
  // A full array with one more element is refused, so extra places are not skipped the way unknown
  // object keys are.
  json long_submission = positional(submission(), i_keys, 12);
  long_submission.push_back(1);
  EXPECT_FALSE(reads<SyncBootstrapIntakeSubmissionDto>(long_submission));
}

}  // namespace
}  // namespace tovemar::hiring
