// The session store and the editing commands on a prepared database:
// reading rows, the update and its archive, revisions, segment and speaker
// edits and their refusals.
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "features/transcription/commands/transcription_commands.h"
#include "json/json.h"
#include "support/sqlite_helpers.h"
#include "features/transcription/store/recording_files.h"
#include "features/transcription/store/session_store.h"

namespace tovemar::transcription {
namespace {

using testing::exec_sql;
using testing::query_int;
using testing::query_rows;
using testing::query_value;

// Tests seed rows as raw SQL on conn_, then call either the store functions on that same
// connection or the editing commands through db_ and rt_, and read the tables back with SQL. db_
// is opened on the same path_, so a row written on one side is seen on the other. The helpers that
// add segments and speakers write to session "s1", so a test adds that session first.
class TranscriptionStore : public testing::PreparedDatabaseTest {
 protected:
  // Both extra arguments are pasted onto the end of a list, so each must begin with a comma and
  // name the same number of columns and values. Values go in unescaped, and a single quote in them
  // has to be written as SQL. updated_at starts at 100, the low mark that later checks use to see
  // that an edit advanced the revision.
  void add_session(const std::string& id, const std::string& extra_columns = "", const std::string& extra_values = "",
                   const std::string& workspace = "default") {
    exec_sql(conn_, "INSERT INTO transcription_sessions(id, workspace_id, source_kind, source_filename, status, "
                    "created_at, updated_at" + extra_columns + ") VALUES ('" + id + "', '" + workspace +
                        "', 'live_recording', 'Recording " + id + "', 'completed', 1, 100" + extra_values + ")");
  }
  // The speaker argument is SQL text, not a plain id: pass 'speaker-1' with its quotes, or leave
  // it out for NULL. original_text starts equal to text, so a later difference between the two
  // comes from an edit or from the test's own SQL.
  void add_segment(const std::string& id, std::int64_t position, std::int64_t start, std::int64_t end,
                   const std::string& text, const std::string& speaker = "NULL") {
    exec_sql(conn_, "INSERT INTO transcription_segments(id, session_id, position, start_ms, end_ms, speaker_id, text, "
                    "original_text) VALUES ('" + id + "', 's1', " + std::to_string(position) + ", " +
                        std::to_string(start) + ", " + std::to_string(end) + ", " + speaker + ", '" + text + "', '" +
                        text + "')");
  }
  // As with segments, member is SQL text that carries its own quotes. The display name is built
  // from the id, so speaker "anon" starts out as "Name anon".
  void add_speaker(const std::string& id, std::int64_t position, const std::string& mode = "anonymous",
                   const std::string& member = "NULL") {
    exec_sql(conn_, "INSERT INTO transcription_speakers(session_id, speaker_id, position, label_mode, display_name, "
                    "member_user_id) VALUES ('s1', '" + id + "', " + std::to_string(position) + ", '" + mode +
                        "', 'Name " + id + "', " + member + ")");
  }
  // Puts a session's segments into one comparable string, in position order, as
  // position:start-end:speaker:text with a semicolon after each. A segment without a speaker shows
  // as "-", for example "0:0-10:-:keep;". The coalesce is needed because joining a NULL with || in
  // SQLite makes the whole row NULL.
  std::string segments_of(const std::string& session = "s1") {
    std::string out;
    for (const auto& r : query_rows(conn_, "SELECT position || ':' || start_ms || '-' || end_ms || ':' || "
                                           "coalesce(speaker_id, '-') || ':' || text FROM transcription_segments "
                                           "WHERE session_id = '" + session + "' ORDER BY position")) {
      out += r + ";";
    }
    return out;
  }
  // Reads the revision straight from the row of "s1", so a refused command can be shown to have
  // left it alone.
  std::int64_t updated_at() { return query_int(conn_, "SELECT updated_at FROM transcription_sessions WHERE id = 's1'"); }

  // dir_ and path_ belong to the base class, which is constructed first, so they are ready when
  // db_ is built from them.
  db::DatabaseState db_{dir_.path(), path_};
  state::AppRuntimeState rt_;
};

TEST_F(TranscriptionStore, RowsReadWithTheirQuirks) {
  // Three odd values in one row: a has_segments of 2 reads as false, trailing text after a JSON
  // array voids the action points, and a single number among the task ids empties that whole list
  // instead of keeping "t1".
  add_session("s1", ", has_segments, action_points_json, created_task_ids_json",
              ", 2, '[{\"id\":\"a\",\"text\":\"A\"}] x', '[\"t1\", 5]'");
  // Here the action point is an array of four values by position instead of an object with keys.
  // It still reads as one action point, and a has_segments of 1 reads as true.
  add_session("s2", ", has_segments, action_points_json", ", 1, '[[\"a\",\"A\",null,null]]'");
  add_session("elsewhere", "", "", "other");
  const auto s1 = transcription_session_load(conn_, "default", "s1");
  ASSERT_TRUE(s1) << s1.error();
  EXPECT_FALSE(s1->has_segments);
  EXPECT_TRUE(s1->action_points.empty()) << "an array followed by text reads as none";
  EXPECT_TRUE(s1->created_task_ids.empty());
  const auto s2 = transcription_session_load(conn_, "default", "s2");
  EXPECT_TRUE(s2->has_segments);
  ASSERT_EQ(s2->action_points.size(), 1u);
  // The row exists, but in workspace "other", so the caller gets the same key as for an id that is
  // not there at all.
  EXPECT_EQ(transcription_session_load(conn_, "default", "elsewhere").error(), "ai.transcription.error.sessionMissing");
  // A non-strict SQLite table keeps text it cannot convert even in an integer column, so the bad
  // value really reaches the reader. The load must then fail with its prefix and not fall back to
  // a default time.
  exec_sql(conn_, "UPDATE transcription_sessions SET created_at = 'x' WHERE id = 's2'");
  EXPECT_TRUE(transcription_session_load(conn_, "default", "s2").error().starts_with(
      "DB transcription session load failed: "));
}

TEST_F(TranscriptionStore, RecordJsonHasEveryKeyInOrder) {
  // The live summary and action points are left unset while their state is 'stale', which is the
  // case where the record takes both from the archived columns.
  add_session("s1", ", summary_state, archived_summary_text, action_points_state, archived_action_points_json",
              ", 'stale', 'old summary', 'stale', '[{\"id\":\"p\",\"text\":\"P\"}]'");
  const auto record = transcription_session_record_get(conn_, "default", "s1");
  ASSERT_TRUE(record) << record.error();
  // Comparing the serialized text pins the key order, the spelling and the explicit nulls all at
  // once, so renaming, moving or dropping a field fails here. The archived action point has just
  // an id and a text, and comes out with ownerHint and createdTaskId as null.
  EXPECT_EQ(*json::to_text(*record),
            R"({"id":"s1","workspaceId":"default","sourceKind":"live_recording","sourceFilename":"Recording s1",)"
            R"("status":"completed","transcriptText":"","sourceLanguage":null,"errorMessage":null,)"
            R"("summaryState":"stale","summaryText":"old summary","actionPointsState":"stale",)"
            R"("actionPoints":[{"id":"p","text":"P","ownerHint":null,"createdTaskId":null}],)"
            R"("translationState":"idle","translationTargetLanguage":null,"translationText":"",)"
            R"("translationErrorMessage":null,"createdNoteId":null,"createdTaskIds":[],"createdAt":1,)"
            R"("updatedAt":100,"lastTranscribedAt":null,"hasSegments":false,"selectedLanguage":null,)"
            R"("segments":[],"speakers":[],"recording":null})");
  // A live stale summary is shown as it is; the archive only fills an empty one.
  exec_sql(conn_, "UPDATE transcription_sessions SET summary_text = 'live'");
  EXPECT_EQ(transcription_session_record_get(conn_, "default", "s1")->summary_text, "live");

  exec_sql(conn_, "INSERT INTO transcription_recordings(session_id, workspace_id, recording_dir_name, sample_rate, "
                  "channels, bit_depth, bytes_written, capture_source, status, started_at) VALUES ('s1', 'default', "
                  "'s1', 16000, 1, 16, 0, 'default', 'stopped', 5)");
  // Two levels are checked: the outer value says that the load worked, the inner one that the
  // session has a recording.
  auto recording = transcription_recording_load(conn_, "default", "s1");
  ASSERT_TRUE(recording && *recording);
  EXPECT_FALSE((*recording)->audio_available) << "no bytes written";
  EXPECT_EQ(*json::to_text(**recording),
            R"({"sessionId":"s1","workspaceId":"default","audioDeletedAt":null,"audioAvailable":false,)"
            R"("sampleRate":16000,"channels":1,"bitDepth":16,"durationMs":0,"bytesWritten":0,)"
            R"("captureSource":"default","status":"stopped","startedAt":5,"stoppedAt":null,"lastError":null})");
  // One byte in the row is enough to turn audio_available from false to true, though the test
  // writes no audio file. The flag follows the stored byte count here.
  exec_sql(conn_, "UPDATE transcription_recordings SET bytes_written = 1");
  EXPECT_TRUE((*transcription_recording_load(conn_, "default", "s1"))->audio_available);
}

// Two patches run in turn on one session. The first sends the transcript that is already stored
// and so counts as a plain field update; the second sends another transcript, which archives the
// summary and resets the translation. The second relies on the summary that the first one wrote.
TEST_F(TranscriptionStore, UpdateArchivesOnANewTranscriptOnly) {
  add_session("s1", ", transcript_text, summary_state, summary_text, translation_state, translation_text",
              ", 'old', 'ready', 'sum', 'done', 'hej'");
  // Because transcript_text equals the stored 'old', the other fields are taken as given and the
  // translation 'hej' survives. A blank source language is stored as none, while the status is not
  // trimmed.
  TranscriptionSessionPatchInput same;
  same.transcript_text = "old";
  same.summary_text = "new sum";
  same.source_language = "  ";
  same.status = " done ";
  auto r = transcription_session_update(conn_, "default", "s1", same);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->summary_text, "new sum");
  EXPECT_EQ(r->summary_state, "ready");
  EXPECT_EQ(r->source_language, std::nullopt);
  EXPECT_EQ(r->status, " done ") << "the status is stored with its blanks";
  EXPECT_EQ(r->translation_text, "hej");

  // With a new transcript, the summary text and state in the same patch are overruled. The state
  // becomes "stale", and what gets archived is the summary stored at that moment, "new sum", not
  // the patch's "ignored" and not the first 'sum'.
  TranscriptionSessionPatchInput changed;
  changed.transcript_text = "new";
  changed.summary_text = "ignored";
  changed.summary_state = "ready";
  r = transcription_session_update(conn_, "default", "s1", changed);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->transcript_text, "new");
  EXPECT_EQ(r->summary_state, "stale");
  EXPECT_EQ(r->summary_text, "new sum") << "shown from the archive";
  EXPECT_EQ(r->translation_state, "idle");
  EXPECT_EQ(r->translation_text, "");
  // The raw columns are read because the record fills an empty stale summary from the archive and
  // so cannot show that the live column was cleared. The columns are joined by "|", so "|new sum"
  // means an empty live summary and a filled archive.
  EXPECT_EQ(query_rows(conn_, "SELECT summary_text, archived_summary_text FROM transcription_sessions").at(0),
            "|new sum");
}

// The revision in updated_at has to grow on each write even when the clock is behind it, and has
// to stop at the largest 64-bit integer instead of overflowing.
TEST_F(TranscriptionStore, RevisionsAdvanceAndHoldAtTheLimit) {
  // A stored revision far ahead of the clock rules out the current time as the next value, so the
  // update must take the stored one plus one: 4102444800000 becomes 4102444800001.
  const std::int64_t future = 4'102'444'800'000;  // 2100
  add_session("s1");
  exec_sql(conn_, "UPDATE transcription_sessions SET updated_at = " + std::to_string(future) +
                      ", suggestions_verified_at = " + std::to_string(future));
  // A patch without any field still counts as a write. suggestions_verified_at was equal to
  // updated_at before, and it must stay equal after the step or the confirmation would look out of
  // date.
  ASSERT_TRUE(transcription_session_update(conn_, "default", "s1", {}));
  EXPECT_EQ(updated_at(), future + 1);
  EXPECT_EQ(query_int(conn_, "SELECT suggestions_verified_at FROM transcription_sessions"), future + 1)
      << "a confirmation moves along";

  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  exec_sql(conn_, "UPDATE transcription_sessions SET updated_at = " + std::to_string(max));
  // Three separate write paths get the same treatment, two of them with a time of 5 that is far
  // below the stored value. None may lower the revision or push it past the limit.
  ASSERT_TRUE(transcription_session_update(conn_, "default", "s1", {}));
  ASSERT_TRUE(transcription_session_touch(conn_, "default", "s1", 5));
  ASSERT_TRUE(transcription_segment_mirror_update(conn_, "default", "s1", {}, 5));
  EXPECT_EQ(updated_at(), max);
  // In SQLite an integer sum that overflows turns into a floating-point value, so a plain +1 in
  // SQL would leave a 'real' here. Checking the type catches that, and the load after it shows
  // that the row can still be read.
  EXPECT_EQ(query_value(conn_, "SELECT typeof(updated_at) FROM transcription_sessions"), "integer");
  EXPECT_TRUE(transcription_session_load(conn_, "default", "s1"));
  // A touch that matches no row is reported as a missing session and does not pass as a success.
  EXPECT_EQ(transcription_session_touch(conn_, "default", "missing", 5).error(),
            "ai.transcription.error.sessionMissing");
}

// Takes db_ and not conn_, so the caller needs no open connection. Just the status and the error
// message are expected to change; the finished transcript and its summary stay in place.
TEST_F(TranscriptionStore, CancelingMarksTheSessionOnItsOwnConnection) {
  add_session("s1", ", transcript_text, summary_state, summary_text", ", 'kept', 'ready', 'sum'");
  const auto canceled =
      transcription_session_mark_canceled(db_, "default", "s1", std::string("ai.transcription.error.canceled"));
  ASSERT_TRUE(canceled) << canceled.error();
  EXPECT_EQ(canceled->status, "canceled");
  EXPECT_EQ(canceled->error_message, "ai.transcription.error.canceled");
  EXPECT_EQ(canceled->transcript_text, "kept");
  EXPECT_EQ(canceled->summary_state, "ready") << "an unchanged transcript archives nothing";
  // The message is optional, and leaving it out does not change the refusal of an unknown session.
  EXPECT_EQ(transcription_session_mark_canceled(db_, "default", "missing", std::nullopt).error(),
            "ai.transcription.error.sessionMissing");
}

TEST_F(TranscriptionStore, ReplaceRefusesAForeignSegmentBeforeWriting) {
  add_session("s1");
  add_segment("a", 0, 0, 10, "keep");
  // The second field is the session id: the record says "s2" while the call below replaces the
  // segments of "s1".
  TranscriptionSegmentRecord foreign{"b", "s2", 0, 0, 1, std::nullopt, "x", "x", std::nullopt};
  EXPECT_EQ(transcription_segments_replace(conn_, "s1", {foreign}).error(),
            "ai.transcription.error.segmentSessionMismatch");
  // The old segment "a" is still there, so the mismatch was found without losing the rows that the
  // replacement was meant to take the place of.
  EXPECT_EQ(segments_of(), "0:0-10:-:keep;");
}

// The steps build on one another: a patch, a split, a merge of the two halves, then a merge across
// speakers. Each one starts from the rows the last one left, so changing an early step changes the
// expected values further down.
TEST_F(TranscriptionStore, SegmentEdits) {
  add_session("s1", ", summary_state, summary_text, translation_text", ", 'ready', 'sum', 'tr'");
  add_speaker("speaker-1", 0);
  add_speaker("speaker-2", 1);
  add_segment("a", 0, 0, 1000, "\u00c5ke talar nu", "'speaker-1'");
  // The start of 65,000 ms is chosen for the transcript label: 65 seconds is one minute and five
  // seconds, shown as [01:05] below.
  add_segment("b", 1, 65'000, 66'000, "andra", "'speaker-2'");

  // A blank workspace stands for "default", where the session was added. The new text and the
  // speaker id are both trimmed before use, so "  hej  " is stored as "hej" and " speaker-2 "
  // finds speaker-2.
  auto patched = transcription_patch_segment(db_, rt_, " ", "s1", "a",
                                             {std::string("  hej  "), json::Value(nlohmann::json(" speaker-2 "))});
  ASSERT_TRUE(patched) << patched.error();
  EXPECT_EQ(segments_of(), "0:0-1000:speaker-2:hej;1:65000-66000:speaker-2:andra;");
  // A text edit leaves original_text alone, so the first wording can still be read after the
  // change.
  EXPECT_EQ(query_value(conn_, "SELECT original_text FROM transcription_segments WHERE id = 'a'"),
            "\u00c5ke talar nu");
  // The session transcript is rebuilt from the segments, one line each with a start label. Since
  // that makes it a new transcript, the summary goes stale and the translation is emptied, as in a
  // direct session update.
  EXPECT_EQ(patched->transcript_text, "[00:00] hej\n[01:05] andra");
  EXPECT_EQ(patched->summary_state, "stale");
  EXPECT_EQ(patched->translation_text, "");
  EXPECT_TRUE(patched->has_segments);
  EXPECT_GT(patched->updated_at, 100);

  // Split the first word with an accented letter off at a character index.
  exec_sql(conn_, "UPDATE transcription_segments SET text = '\u00c5ke talar nu', original_text = 'x' WHERE id = 'a'");
  auto split = transcription_split_segment(db_, rt_, "default", "s1", "a", {4, std::nullopt});
  ASSERT_TRUE(split) << split.error();
  ASSERT_EQ(split->segments.size(), 3u);
  EXPECT_EQ(split->segments[0].text, "\u00c5ke");
  EXPECT_EQ(split->segments[1].text, "talar nu");
  EXPECT_EQ(split->segments[0].original_text, "\u00c5ke") << "a one-character original takes the text halves";
  // Without a given time the cut is placed by the share of characters: 4 of 12 over 1000 ms gives
  // 333. The accented letter takes two bytes in UTF-8, so a count in bytes would give 4 of 13 and
  // 307.
  EXPECT_EQ(split->segments[0].end_ms, 333);
  EXPECT_EQ(split->segments[1].start_ms, 333);
  // The new half takes over the speaker of the segment it was cut from.
  EXPECT_EQ(split->segments[1].speaker_id, "speaker-2");
  // The second half gets an id of its own, as long as a UUID in its hyphenated form, while the
  // first half keeps "a", which the merges below depend on.
  EXPECT_EQ(split->segments[1].id.size(), 36u);
  EXPECT_EQ(split->segments[1].position, 1);
  // Segment "b" moves from position 1 to 2 to make room for the new half, so positions stay
  // without gaps.
  EXPECT_EQ(split->segments[2].position, 2);

  // Merge the two halves back; the next pair has different speakers.
  exec_sql(conn_, "UPDATE transcription_segments SET speaker_id = 'speaker-1' WHERE id = 'b'");
  // Leaving out the flag for differing speakers is enough here, because both halves share one. The
  // texts are joined with a single blank, and the end time comes from the second half.
  auto merged = transcription_merge_segments(db_, rt_, "default", "s1", "a", std::nullopt);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(merged->segments[0].text, "\u00c5ke talar nu");
  EXPECT_EQ(merged->segments[0].end_ms, 1000);
  EXPECT_EQ(transcription_merge_segments(db_, rt_, "default", "s1", "a", false).error(),
            "ai.transcription.error.segmentSpeakerMismatch");
  // With the flag set, the first segment's speaker wins and the time runs to the end of the second
  // one. The silence between 1,000 and 65,000 ms becomes part of the merged segment.
  merged = transcription_merge_segments(db_, rt_, "default", "s1", "a", true);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(segments_of(), "0:0-66000:speaker-2:\u00c5ke talar nu andra;");
  // One segment is left, so there is none after it to merge with, whatever the flag says.
  EXPECT_EQ(transcription_merge_segments(db_, rt_, "default", "s1", "a", true).error(),
            "ai.transcription.error.segmentMergeMissingNext");
}

TEST_F(TranscriptionStore, SplitTimesAndRefusals) {
  add_session("s1");
  add_segment("a", 0, 0, 1000, "0123456789");
  add_segment("tiny", 1, 2000, 2001, "ab cd");
  // A null time asks the command to work out the cut from the character index; a given time is to
  // be used as it is.
  const auto split = [&](const char* id, std::uint64_t index, std::optional<std::int64_t> ms) {
    return transcription_split_segment(db_, rt_, "default", "s1", id, {index, ms});
  };
  const std::int64_t before = updated_at();
  struct Case {
    const char* id;
    std::uint64_t index;
    std::optional<std::int64_t> ms;
  };
  // Indexes 0, 10 and 99 do not fall inside the ten characters of "a". The times 0 and 1000 are
  // the segment's own edges and would leave a half without length. "tiny" lasts from 2000 to 2001,
  // so no whole millisecond lies between its ends.
  const Case refused[] = {{"a", 0, std::nullopt},    {"a", 10, std::nullopt}, {"a", 99, std::nullopt},
                          {"a", 5, 0},               {"a", 5, 1000},          {"tiny", 2, std::nullopt},
                          {"tiny", 2, 2000}};
  for (const auto& c : refused) {
    EXPECT_EQ(split(c.id, c.index, c.ms).error(), "ai.transcription.error.invalidSegmentSplit") << c.id << c.index;
  }
  exec_sql(conn_, "UPDATE transcription_segments SET text = 'ab   ' WHERE id = 'tiny'");
  EXPECT_EQ(split("tiny", 3, std::nullopt).error(), "ai.transcription.error.invalidSegmentSplit") << "a blank half";
  EXPECT_EQ(split("none", 3, std::nullopt).error(), "ai.transcription.error.segmentMissing");
  // None of the refusals advanced the revision, so a client that holds the old one is still up to
  // date.
  EXPECT_EQ(updated_at(), before);

  // Five of ten characters over 1000 ms gives 500. The original is just as long as the text, so it
  // is cut at the same share, into "01234" and "56789".
  const auto at_half = split("a", 5, std::nullopt);
  ASSERT_TRUE(at_half) << at_half.error();
  EXPECT_EQ(at_half->segments[0].end_ms, 500);
  EXPECT_EQ(at_half->segments[0].original_text, "01234");
  EXPECT_EQ(at_half->segments[1].original_text, "56789");
  // "a" now covers 0 to 500 with the text "01234". By share, index 2 would give 200, but the given
  // time of 100 lies inside the segment and takes precedence.
  const auto given = split("a", 2, 100);
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ(given->segments[1].start_ms, 100);
}

TEST_F(TranscriptionStore, PatchChecksTextBeforeSpeakerAndRefusalsWriteNothing) {
  add_session("s1", ", summary_state, summary_text", ", 'ready', 'sum'");
  add_speaker("speaker-1", 0);
  add_segment("a", 0, 0, 10, "x", "'speaker-1'");
  // The rows are compared as a whole, which also catches a write to a column that no single check
  // below would name.
  const auto before = testing::rows_snapshot(conn_);
  using V = nlohmann::json;
  struct Case {
    std::optional<std::string> text;
    std::optional<json::Value> speaker;
    const char* error;
  };
  // The first case is wrong in both fields, so the error shows that the text is checked before the
  // speaker. In the others a speaker was given but cannot be matched: empty, blank, a number, or
  // an id in different case. An empty string is therefore not a way to clear the speaker.
  const Case cases[] = {
      {std::string("  "), json::Value(V("nobody")), "ai.transcription.error.emptySegmentText"},
      {std::nullopt, json::Value(V("")), "ai.transcription.error.speakerMissing"},
      {std::nullopt, json::Value(V("  ")), "ai.transcription.error.speakerMissing"},
      {std::nullopt, json::Value(V(7)), "ai.transcription.error.speakerMissing"},
      {std::nullopt, json::Value(V("Speaker-1")), "ai.transcription.error.speakerMissing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transcription_patch_segment(db_, rt_, "default", "s1", "a", {c.text, c.speaker}).error(), c.error);
  }
  EXPECT_EQ(transcription_patch_segment(db_, rt_, "default", "s1", "zz", {}).error(),
            "ai.transcription.error.segmentMissing");
  EXPECT_EQ(testing::rows_snapshot(conn_), before);
  // A session of another workspace is missing here.
  add_session("elsewhere", "", "", "other");
  // A second snapshot is needed because the session added just above has already changed the
  // tables.
  const auto with_other = testing::rows_snapshot(conn_);
  // Segment "a" does exist, but in "s1". The session lookup fails first, so the answer says
  // nothing about the segment.
  EXPECT_EQ(transcription_patch_segment(db_, rt_, "default", "elsewhere", "a", {}).error(),
            "ai.transcription.error.sessionMissing");
  EXPECT_EQ(testing::rows_snapshot(conn_), with_other);

  // An empty patch leaves the segment but archives and advances.
  const auto empty = transcription_patch_segment(db_, rt_, "default", "s1", "a", {});
  // No field changed, so edited_at stays empty, yet the session is treated as edited: its summary
  // goes stale and its revision passes the starting 100.
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->segments[0].edited_at, std::nullopt);
  EXPECT_EQ(empty->summary_state, "stale");
  EXPECT_GT(empty->updated_at, 100);
}

TEST_F(TranscriptionStore, AFailedInsertLeavesTheSessionAsItWas) {
  add_session("s1", ", summary_state, summary_text, action_points_state, action_points_json, translation_text",
              ", 'ready', 'sum', 'ready', '[{\"id\":\"p\",\"text\":\"P\"}]', 'tr'");
  add_segment("a", 0, 0, 1000, "one");
  add_segment("b", 1, 1000, 2000, "two");
  // The trigger hits "b" although the patch below is for "a": the command writes the session's
  // segments anew, so "b" is inserted again. It must be created after the rows are seeded, or
  // add_segment would fail on it.
  exec_sql(conn_, "CREATE TRIGGER refuse_b BEFORE INSERT ON transcription_segments WHEN NEW.id = 'b' "
                  "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  const auto before = testing::rows_snapshot(conn_);
  // The message carries the store's own prefix followed by the text the trigger raised.
  EXPECT_EQ(transcription_patch_segment(db_, rt_, "default", "s1", "a", {std::string("changed"), std::nullopt}).error(),
            "DB transcription segment insert failed: injected");
  // ABORT in SQLite undoes just the failing statement and keeps earlier ones in the transaction.
  // Equal snapshots therefore mean that the command rolled back the rest itself, including the
  // archived summary and the emptied translation.
  EXPECT_EQ(testing::rows_snapshot(conn_), before);
}

TEST_F(TranscriptionStore, SpeakerNumberingAndDeletes) {
  add_session("s1");
  struct Case {
    std::vector<std::pair<std::string, std::int64_t>> existing;
    const char* created;
    std::int64_t position;
  };
  // The new number is one above the highest in use and gaps are not filled: speaker-1 and
  // speaker-3 give speaker-4. The position likewise follows the highest one and not the count, so
  // positions 0 and 5 give 6.
  const Case cases[] = {{{}, "speaker-1", 0},
                        {{{"speaker-1", 0}}, "speaker-2", 1},
                        {{{"speaker-1", 0}, {"speaker-3", 1}}, "speaker-4", 2},
                        {{{"speaker-1", 0}, {"speaker-6", 5}}, "speaker-7", 6}};
  for (const auto& c : cases) {
    // The cases share one session, so the speakers of the previous round must go before the next
    // set is added.
    exec_sql(conn_, "DELETE FROM transcription_speakers");
    for (const auto& [id, pos] : c.existing) add_speaker(id, pos);
    const auto r = transcription_create_speaker(db_, rt_, "default", "s1");
    ASSERT_TRUE(r) << r.error();
    // The list is ordered by position and the new speaker has the highest, so it is the last
    // entry.
    const auto& made = r->speakers.back();
    EXPECT_EQ(made.speaker_id, c.created);
    // Cutting 8 characters drops "speaker-" from the id, so "speaker-4" must be shown as "Speaker
    // 4".
    EXPECT_EQ(made.display_name, "Speaker " + std::string(c.created).substr(8));
    EXPECT_EQ(made.position, c.position);
    EXPECT_EQ(made.label_mode, "anonymous");
  }

  // List order: position, then speaker id bytewise.
  exec_sql(conn_, "DELETE FROM transcription_speakers");
  add_speaker("speaker-3", 1);
  add_speaker("speaker-2", 0);
  // Shares position 0 with speaker-2, so the id decides. Bytewise "1" comes before "2", which puts
  // speaker-10 ahead of speaker-2; sorting by number would turn them round.
  add_speaker("speaker-10", 0);
  // An empty workspace is read as "default", like the blank one in the segment patch.
  auto listed = transcription_list_speakers(db_, rt_, "", "s1");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)[0].speaker_id, "speaker-10");
  EXPECT_EQ((*listed)[2].speaker_id, "speaker-3");

  // Puts speaker-3 to use, which blocks its deletion. Speaker ids are matched with their case, so
  // "SPEAKER-2" further down is unknown.
  add_segment("a", 0, 0, 10, "x", "'speaker-3'");
  const std::int64_t before = updated_at();
  EXPECT_EQ(transcription_delete_speaker(db_, rt_, "default", "s1", "speaker-3").error(),
            "ai.transcription.error.speakerInUse");
  EXPECT_EQ(transcription_delete_speaker(db_, rt_, "default", "s1", "SPEAKER-2").error(),
            "ai.transcription.error.speakerMissing");
  EXPECT_EQ(updated_at(), before);
  auto deleted = transcription_delete_speaker(db_, rt_, "default", "s1", "speaker-10");
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(query_rows(conn_, "SELECT speaker_id || ':' || position FROM transcription_speakers ORDER BY position"),
            (std::vector<std::string>{"speaker-2:0", "speaker-3:1"}));
  // speaker-3 is taken, so the next one is speaker-4.
  EXPECT_EQ(transcription_create_speaker(db_, rt_, "default", "s1")->speakers.back().speaker_id, "speaker-4");
  // speaker-2 is now alone, and no segment uses it, so the refusal comes from its being the last
  // speaker and not from being in use.
  exec_sql(conn_, "DELETE FROM transcription_speakers WHERE speaker_id <> 'speaker-2'");
  EXPECT_EQ(transcription_delete_speaker(db_, rt_, "default", "s1", "speaker-2").error(),
            "ai.transcription.error.speakerDeleteLast");
}

TEST_F(TranscriptionStore, SpeakerPatches) {
  add_session("s1");
  add_speaker("anon", 0);
  add_speaker("member", 1, "member", "'u-9'");
  using V = nlohmann::json;
  // The patch fields come in this order in the cases below: display name, label mode, member user
  // id, colour. Empty braces mean that a field was not sent, which differs from a field sent with
  // an empty value.
  const auto patch = [&](const char* id, TranscriptionSpeakerPatchInput p) {
    return transcription_patch_speaker(db_, rt_, "default", "s1", id, p);
  };
  // Shows a speaker as mode|name|member|colour, with "-" for NULL. The query must find the id,
  // since at(0) throws when there is no row.
  const auto row = [&](const char* id) {
    return query_rows(conn_, std::string("SELECT label_mode || '|' || display_name || '|' || "
                                         "coalesce(member_user_id, '-') || '|' || coalesce(color, '-') FROM "
                                         "transcription_speakers WHERE speaker_id = '") + id + "'")
        .at(0);
  };
  struct Refusal {
    const char* id;
    TranscriptionSpeakerPatchInput patch;
    const char* error;
  };
  // The first case has an empty name and an unknown mode, and the mode is what gets reported, so
  // it is checked first. Member mode needs a user id that is present and not empty. The JSON
  // values true and 5 are refused because these fields take strings.
  const Refusal refusals[] = {
      {"anon", {std::string(""), std::string("guest"), {}, {}}, "ai.transcription.error.invalidSpeakerLabelMode"},
      {"anon", {std::string("  "), {}, {}, {}}, "ai.transcription.error.emptySpeakerDisplayName"},
      {"anon", {{}, std::string("member"), {}, {}}, "ai.transcription.error.memberSpeakerMissingUser"},
      {"anon", {{}, std::string("member"), json::Value(V("")), {}}, "ai.transcription.error.memberSpeakerMissingUser"},
      {"anon", {{}, {}, json::Value(V(true)), {}}, "ai.transcription.error.invalidSpeakerMemberUserId"},
      {"anon", {{}, {}, {}, json::Value(V(5))}, "ai.transcription.error.invalidSpeakerColor"},
      {"nobody", {}, "ai.transcription.error.speakerMissing"},
  };
  const std::int64_t before = updated_at();
  for (const auto& r : refusals) EXPECT_EQ(patch(r.id, r.patch).error(), r.error);
  EXPECT_EQ(updated_at(), before);

  // Each text is trimmed and the mode is also put in lower case, so " MEMBER " is accepted as
  // "member".
  ASSERT_TRUE(patch("anon", {std::string(" Ann "), std::string(" MEMBER "), json::Value(V(" u-1 ")),
                             json::Value(V(" red "))}));
  EXPECT_EQ(row("anon"), "member|Ann|u-1|red");
  ASSERT_TRUE(patch("anon", {{}, std::string("   "), {}, json::Value(V(""))}));
  EXPECT_EQ(row("anon"), "member|Ann|u-1|-") << "a blank mode keeps the stored one; an empty colour clears";
  // The stored name stays because no name was sent; the user id 'u-9' goes with the mode it
  // belonged to.
  ASSERT_TRUE(patch("member", {{}, std::string("custom"), {}, {}}));
  EXPECT_EQ(row("member"), "custom|Name member|-|-") << "leaving member mode clears the member";
  EXPECT_GT(updated_at(), before);
}

TEST_F(TranscriptionStore, SwapAndAlternation) {
  add_session("s1");
  add_speaker("A", 0);
  add_speaker("B", 1);
  add_speaker("C", 2);
  add_segment("g1", 0, 0, 1, "1", "'A'");
  add_segment("g2", 1, 1, 2, "2", "'B'");
  add_segment("g3", 2, 2, 3, "3", "'C'");
  add_segment("g4", 3, 3, 4, "4");
  const auto swap = [&](std::string scope, std::optional<std::string> start, std::string a, std::string b) {
    return transcription_swap_speakers(db_, rt_, "default", "s1", {std::move(scope), std::move(start), a, b});
  };
  // Both directions have to happen in one pass: g1 goes from A to B while g2 goes from B to A. Two
  // updates one after the other would leave both segments with the same speaker. C and the segment
  // without a speaker are not touched.
  ASSERT_TRUE(swap("whole", std::nullopt, "A", "B"));
  EXPECT_EQ(segments_of(), "0:0-1:B:1;1:1-2:A:2;2:2-3:C:3;3:3-4:-:4;");
  // Just the two segments whose speaker changed are marked as edited, out of four.
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM transcription_segments WHERE edited_at IS NOT NULL"), 2);
  // The start id is trimmed, and the range includes the named segment itself: g2 goes from A to C
  // and g3 from C to A.
  ASSERT_TRUE(swap("from_segment", std::string(" g2 "), "A", "C"));
  EXPECT_EQ(segments_of(), "0:0-1:B:1;1:1-2:C:2;2:2-3:A:3;3:3-4:-:4;");
  struct Case {
    std::string scope;
    std::optional<std::string> start;
    std::string a, b;
    const char* error;
  };
  // A swap needs two different speakers that both exist. A scope that begins at a segment needs
  // one that can be found, and the scope word is matched with its case.
  const Case refused[] = {{"whole", std::nullopt, "A", "A", "ai.transcription.error.speakerMissing"},
                          {"whole", std::nullopt, "A", "Z", "ai.transcription.error.speakerMissing"},
                          {"from_segment", std::nullopt, "A", "B", "ai.transcription.error.segmentMissing"},
                          {"from_segment", std::string("nope"), "A", "B", "ai.transcription.error.segmentMissing"},
                          {"Whole", std::nullopt, "A", "B", "ai.transcription.error.invalidSpeakerAssignmentScope"}};
  for (const auto& c : refused) EXPECT_EQ(swap(c.scope, c.start, c.a, c.b).error(), c.error) << c.scope << c.b;

  // Alternation over a one-speaker transcript creates the second speaker.
  exec_sql(conn_, "DELETE FROM transcription_speakers; UPDATE transcription_segments SET speaker_id = 'speaker-1';");
  add_speaker("speaker-1", 0);
  // start_speaker picks which of the pair speaks in the first segment, and create lets the command
  // add speakers that are missing. Without given ids the command picks the pair itself.
  const auto alternate = [&](const char* start_speaker, bool create, std::optional<std::string> first = {},
                             std::optional<std::string> second = {}) {
    return transcription_assign_alternating_speakers(db_, rt_, "default", "s1",
                                                     {"whole", std::nullopt, first, second, start_speaker, create});
  };
  // There is one speaker and none may be created, so no pair can be formed.
  EXPECT_EQ(alternate("first", false).error(), "ai.transcription.error.speakerMissing");
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM transcription_speakers"), 1);
  // The start word is matched with its case. It is refused even though creating speakers is
  // allowed, so a speaker added for the pair must not outlive the refusal.
  EXPECT_EQ(alternate("First", true).error(), "ai.transcription.error.speakerMissing");
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM transcription_speakers"), 1) << "created speakers roll back";
  // No speaker "ghost" exists. With create set this is no error: the pair becomes the existing
  // speaker-1 and a new speaker-2.
  ASSERT_TRUE(alternate("first", true, std::string("ghost")));
  EXPECT_EQ(segments_of(), "0:0-1:speaker-1:1;1:1-2:speaker-2:2;2:2-3:speaker-1:3;3:3-4:speaker-2:4;");
  // The pair from the last call is still stored, so nothing has to be created; starting with
  // "second" turns the pattern round.
  ASSERT_TRUE(alternate("second", false));
  EXPECT_EQ(segments_of(), "0:0-1:speaker-2:1;1:1-2:speaker-1:2;2:2-3:speaker-2:3;3:3-4:speaker-1:4;");
  // The second speaker is given as speaker-1, which is also the one taken as first when none is
  // named. A pair needs two different speakers, so the call is refused.
  EXPECT_EQ(alternate("first", false, std::nullopt, std::string("speaker-1")).error(),
            "ai.transcription.error.speakerMissing");

  // Without speakers or segments: two speakers are created.
  add_session("s0");
  // The session has nothing to assign, and the call still succeeds and leaves the two speakers
  // behind for later segments.
  ASSERT_TRUE(transcription_assign_alternating_speakers(db_, rt_, "default", "s0",
                                                        {"whole", std::nullopt, {}, {}, "first", true}));
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM transcription_speakers WHERE session_id = 's0'"), 2);
}

TEST_F(TranscriptionStore, RecordingRowsAreWrittenWhole) {
  add_session("s1");
  // Times and the last error are left unset, so the insert has to cope with a record that has just
  // its main fields filled.
  TranscriptionRecordingRecord r;
  r.session_id = "s1";
  r.workspace_id = "default";
  r.recording_dir_name = "s1";
  r.sample_rate = 16000;
  r.channels = 1;
  r.bit_depth = 16;
  r.capture_source = "default";
  r.status = "stopped";
  ASSERT_TRUE(transcription_recording_insert(conn_, "default", "s1", r));
  // Inserting again for the same session replaces the row instead of failing on a duplicate, so a
  // caller passes the full record and not just the changed field.
  r.status = "aborted";
  ASSERT_TRUE(transcription_recording_insert(conn_, "default", "s1", r));
  EXPECT_EQ(query_value(conn_, "SELECT status FROM transcription_recordings"), "aborted");
  auto other = r;
  // The workspace in the record must agree with the one in the call, or the row would be filed
  // under a different workspace than the caller asked for.
  other.workspace_id = "other";
  EXPECT_EQ(transcription_recording_insert(conn_, "default", "s1", other).error(),
            "ai.transcription.error.recordingSessionMismatch");
  auto slashed = r;
  // The value is the name of a single folder, so one with a path separator is refused before it
  // can lead to another place.
  slashed.recording_dir_name = "a/b";
  EXPECT_EQ(transcription_recording_insert(conn_, "default", "s1", slashed).error(),
            "ai.transcription.error.invalidRecordingDirName");
  ASSERT_TRUE(transcription_recording_set_last_error(conn_, "default", "s1", std::string("boom")));
  EXPECT_EQ(query_value(conn_, "SELECT last_error FROM transcription_recordings"), "boom");
  // Passing no message writes NULL and so clears the earlier "boom"; an empty string would read
  // back as a value.
  ASSERT_TRUE(transcription_recording_set_last_error(conn_, "default", "s1", std::nullopt));
  EXPECT_EQ(query_value(conn_, "SELECT last_error FROM transcription_recordings"), std::nullopt);
}

}  // namespace
}  // namespace tovemar::transcription
