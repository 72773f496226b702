// A "fileBytes" array inside a free JSON value (a backend body, a mail store
// operation, chat messages, invoice line items, transcription patches) is
// only a member of that value: the host's reader holds such arrays compactly
// for the upload records, and no other reader or writer may see that form.
// Each slot gets the same documents through tovemar-headless; what is
// answered, stored and sent on is the document as it came.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "db/db_test_support.h"
#include "support/headless.h"
#include "support/loopback_server.h"
#include "support/signed_in_host.h"
#include "support/temp_dir.h"

namespace tovemar::host {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;
using testing::LoopbackServer;
using testing::TempDir;

using testing::SignedInHome;

constexpr const char* kWs = testing::kServerWorkspace;

// The numbers come from a fixed start value, so each run sends the same bytes. The unsigned
// arithmetic wraps at 32 bits and the top eight bits are taken, which keeps each number within 0
// to 255: the first step gives 11 * 1664525 + 1013904223 = 1032213998, and shifted right by 24
// that is 61.
std::string byte_list(std::size_t n) {
  std::string out;
  std::uint32_t x = 11;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    if (i) out += ',';
    out += std::to_string(x >> 24);
  }
  return out;
}

// Compact, members in byte order: the text the host writes for each value,
// so what goes on compares byte for byte. The large one spans several of
// the reader's 64 KiB pieces.
struct Document {
  std::string name;
  std::string text;
};
const std::vector<Document>& documents() {
  // Built once and handed out by reference, so iterators from separate calls to documents() belong
  // to the same vector and may be compared. The names become parts of request ids and paths; they
  // must hold no '-', because the first test cuts the name out after the last one.
  static const std::vector<Document> docs = {
      {"empty", R"({"fileBytes":[]})"},
      {"small", R"({"fileBytes":[0,1,2,255]})"},
      {"large", R"({"fileBytes":[)" + byte_list(30000) + "]}"},
      {"nested", R"({"a":{"fileBytes":[]},"b":[{"fileBytes":[7,8]},{"c":{"fileBytes":[1,2]}}],"fileBytes":[9]})"},
  };
  return docs;
}

// The document's members after `head` (members of the caller's own).
std::string with_members(const std::string& head, const Document& doc) { return "{" + head + "," + doc.text.substr(1); }

// Sends the request line with args as written and waits for its answer.
json call_text(HeadlessProcess& host, const std::string& id, const std::string& cmd, const std::string& args) {
  // The line is joined as text, since building it as a JSON value and dumping it would send the
  // writer's form of the arguments and not the one given. Nothing is escaped: id and cmd must be
  // plain characters and args a complete JSON value.
  host.send_line(R"({"id":")" + id + R"(","cmd":")" + cmd + R"(","args":)" + args + "}");
  return host.wait_answer(id);
}

// Failure messages are cut to 300 characters because the large document holds 30000 numbers. For
// the same reason the tests compare whole documents with EXPECT_TRUE and ==, as EXPECT_EQ would
// print both sides in full.
std::string brief(const json& answer) { return answer.dump().substr(0, 300); }

// Both pass-through commands send the body as it came, all requests on the
// way at once: a host that fell on one would lose every answer still due.
TEST(HostFreeJsonBytes, BackendBodiesGoOutByteForByte) {
  TempDir home;
  LoopbackServer backend;
  // The backend answers with the body it received, so one request shows both directions: what went
  // out, through the recorded requests, and what came back, through the host's answer.
  backend.server().Post(R"(/echo/.+)", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "application/json");
  });
  backend.start();
  HeadlessProcess host(home.path().string(), {{"TOVEMAR_BACKEND_URL", backend.origin()}});

  const std::string commands[] = {"backend_http_request", "backend_http_binary_request"};
  for (const auto& cmd : commands) {
    for (const auto& doc : documents()) {
      const std::string id = cmd + "-" + doc.name;
      host.send_line(R"({"id":")" + id + R"(","cmd":")" + cmd + R"(","args":{"input":{"baseUrl":")" +
                     backend.origin() + R"(","path":"/echo/)" + id + R"(","method":"POST","body":)" + doc.text +
                     "}}}");
    }
  }
  for (const auto& cmd : commands) {
    for (const auto& doc : documents()) {
      const std::string id = cmd + "-" + doc.name;
      const json answer = host.wait_answer(id);
      ASSERT_EQ(answer["ok"], true) << id << " -> " << brief(answer);
      EXPECT_EQ(answer["result"]["status"], 200) << id;
      if (cmd == "backend_http_request") {
        EXPECT_TRUE(answer["result"]["body"] == json::parse(doc.text)) << id << " -> " << brief(answer);
      } else {
        // The binary command answers with the body as a list of byte numbers, so the expected list
        // is made from the text one character at a time: {"fileBytes":[]} becomes 16 numbers
        // starting 123, 34, 102. Reading each character as unsigned keeps values above 127 from
        // turning negative.
        json bytes = json::array();
        for (const unsigned char c : doc.text) bytes.push_back(c);
        EXPECT_TRUE(answer["result"]["bytes"] == bytes) << id << " -> " << brief(answer);
      }
    }
  }
  const auto seen = backend.seen();
  // Two commands with four documents each make eight requests; a lost or repeated one shows here,
  // before the bodies are looked at.
  EXPECT_EQ(seen.size(), std::size(commands) * documents().size());
  for (const auto& request : seen) {
    // Requests sent together may arrive in any order, so the document is found from the path:
    // "/echo/backend_http_binary_request-large" gives "large".
    const auto& name = request.target.substr(request.target.rfind('-') + 1);
    const auto doc = std::ranges::find(documents(), name, &Document::name);
    ASSERT_NE(doc, documents().end()) << request.target;
    // This compares the raw text. The parsed comparison of the answers above would not notice
    // changed spacing or member order.
    EXPECT_TRUE(request.body == doc->text) << request.target << " was sent as " << request.body.substr(0, 300);
  }
  // An exit code of zero at the end shows that the host did not crash on one of the documents
  // after answering it.
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST(HostFreeJsonBytes, TheMailStoreOperation) {
  const SignedInHome signed_in;
  LoopbackServer backend;
  backend.start();
  // Declared after the home and the backend, so the host process object is destroyed before either
  // of them. The ASSERT_NO_FATAL_FAILURE around the launch ends the test if starting fails, before
  // the pointer is dereferenced.
  std::unique_ptr<HeadlessProcess> started;
  ASSERT_NO_FATAL_FAILURE(started = signed_in.launch({{"TOVEMAR_BACKEND_URL", backend.origin()}}));
  HeadlessProcess& host = *started;
  ASSERT_NO_FATAL_FAILURE(SignedInHome::sign_in_with_session(host));
  // The calls build on each other: the captured scope is an argument of the select, and the fence
  // that returns goes into each store request below. It must be an object, or the requests would
  // all fail for a reason that has nothing to do with the documents.
  const json scope = host.call("workspace_access_capture_scope", {{"expectedUserId", "abc"}})["result"];
  const json fence = host.call("communications_mail_select", {{"scope", scope}})["result"];
  ASSERT_TRUE(fence.is_object()) << fence;

  for (const auto& doc : documents()) {
    const std::string fence_text = R"({"fence":)" + fence.dump() + R"(,"operation":)";
    // The document's members stand beside a valid kind, for example
    // {"kind":"accounts","fileBytes":[0,1,2,255]}. The operation has to work as if they were not
    // there, and with no account set up it lists none.
    const json listed = call_text(host, "list-" + doc.name, "communications_mail_store",
                                  fence_text + with_members(R"("kind":"accounts")", doc) + "}");
    ASSERT_EQ(listed["ok"], true) << doc.name << " -> " << brief(listed);
    EXPECT_EQ(listed["result"]["value"], json::array()) << doc.name;
    // The document alone is an operation without a kind. It has to get the store's own error code
    // as an ordinary answer, and the host has to go on to the next document.
    const json kindless = call_text(host, "kindless-" + doc.name, "communications_mail_store",
                                    fence_text + doc.text + "}");
    EXPECT_EQ(kindless["error"], "mail_provider_unavailable") << doc.name << " -> " << brief(kindless);
  }
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST(HostFreeJsonBytes, TheChatCacheStoresAndAnswersThem) {
  const SignedInHome signed_in;
  LoopbackServer backend;
  backend.start();
  std::unique_ptr<HeadlessProcess> started;
  ASSERT_NO_FATAL_FAILURE(started = signed_in.launch({{"TOVEMAR_BACKEND_URL", backend.origin()}}));
  HeadlessProcess& host = *started;
  ASSERT_NO_FATAL_FAILURE(SignedInHome::open_session(host));
  // The workspace's catalog row is written straight into the user's database, marked accessible,
  // before the operation token for that same workspace is captured.
  testing::exec_sql(signed_in.user_db(),
                    std::string("INSERT INTO workspace_server_catalog(account_user_id, workspace_id, access_state, "
                                "first_seen_at, transition_generation) VALUES ('abc', '") +
                        kWs + "', 'accessible', 1, 1)");
  const json token = host.call("workspace_access_capture_operation", {{"workspaceId", kWs}})["result"];
  ASSERT_TRUE(token.is_object()) << token;

  for (const auto& doc : documents()) {
    const std::string message =
        with_members(R"("createdAt":"2026-01-01T00:00:00Z","id":"m-)" + doc.name + "\"", doc);
    // The document travels in two places at once: its members inside a chat message, next to the
    // message's own, and the whole of it as the read state. The token captured above goes along
    // with each replace.
    const json replaced = call_text(host, "replace-" + doc.name, "workspace_chat_cache_replace",
                                    R"({"input":{"userScopeKey":"user-1","workspaceId":")" + std::string(kWs) +
                                        R"(","operation":)" + token.dump() + R"(,"messages":[)" + message +
                                        R"(],"readState":)" + doc.text + "}}");
    ASSERT_EQ(replaced["ok"], true) << doc.name << " -> " << brief(replaced);
    // A separate load follows, so the comparison is with what the cache gives back and not with an
    // echo of the replace request.
    const json loaded =
        host.call("workspace_chat_cache_load", {{"input", {{"userScopeKey", "user-1"}, {"workspaceId", kWs}}}});
    ASSERT_EQ(loaded["ok"], true) << brief(loaded);
    const json& messages = loaded["result"]["messages"];
    // The message is searched by its id, "m-small" for instance, so the check does not depend on
    // its position or on what else the cache holds. An entry without an id counts as an empty one
    // and does not match.
    const auto stored = std::ranges::find(messages, "m-" + doc.name, [](const json& m) { return m.value("id", ""); });
    ASSERT_NE(stored, messages.end()) << doc.name;
    EXPECT_TRUE(*stored == json::parse(message)) << doc.name << " -> " << brief(*stored);
    EXPECT_TRUE(loaded["result"]["readState"] == json::parse(doc.text)) << doc.name << " -> "
                                                                       << brief(loaded["result"]["readState"]);
  }
  EXPECT_EQ(host.wait_exit(), 0);
}

// Line items are answered, and queued for the backend as they came.
TEST(HostFreeJsonBytes, InvoiceLineItems) {
  const SignedInHome signed_in;
  std::unique_ptr<HeadlessProcess> started;
  ASSERT_NO_FATAL_FAILURE(started = signed_in.start());
  HeadlessProcess& host = *started;
  ASSERT_NO_FATAL_FAILURE(signed_in.activate_server_workspace(host, testing::kServerWorkspaceBootstrapped));
  const auto last_payload = [&] {
    return testing::query_text(signed_in.user_db(),
                               "SELECT payload_json FROM outbox WHERE entity = 'invoice' ORDER BY rowid DESC LIMIT 1")
        .value_or("<none>");
  };

  for (const auto& doc : documents()) {
    const json created = call_text(host, "create-" + doc.name, "workspace_invoice_create",
                                   R"({"input":{"direction":"outgoing","currency":"EUR","totalMinor":100,"lineItems":)" +
                                       doc.text + "}}");
    ASSERT_EQ(created["ok"], true) << doc.name << " -> " << brief(created);
    EXPECT_TRUE(created["result"]["lineItems"] == json::parse(doc.text)) << doc.name << " -> " << brief(created);
    // The search is for the exact text, such as "lineItems":{"fileBytes":[0,1,2,255]}, with its
    // closing comma. It therefore notices a changed spacing or member order, which the parsed
    // comparison above lets through.
    EXPECT_NE(last_payload().find(R"("lineItems":)" + doc.text + ","), std::string::npos) << doc.name;

    // The patch takes the id from the create answer, which is why that answer is asserted first:
    // get would throw on a missing id. Sending the line items again takes them through the patch
    // command's reader and writer as well.
    const json patched = call_text(host, "patch-" + doc.name, "workspace_invoice_patch",
                                   R"({"invoiceId":")" + created["result"]["id"].get<std::string>() +
                                       R"(","input":{"notes":"again","lineItems":)" + doc.text + "}}");
    ASSERT_EQ(patched["ok"], true) << doc.name << " -> " << brief(patched);
    EXPECT_TRUE(patched["result"]["lineItems"] == json::parse(doc.text)) << doc.name << " -> " << brief(patched);
    EXPECT_NE(last_payload().find(R"("lineItems":)" + doc.text + ","), std::string::npos) << doc.name;
  }
  EXPECT_EQ(host.wait_exit(), 0);
}

// The free members of the transcription patches are judged as the values
// they are; a patch's own unknown members are left aside.
TEST(HostFreeJsonBytes, TranscriptionPatches) {
  const SignedInHome signed_in;
  std::unique_ptr<HeadlessProcess> started;
  ASSERT_NO_FATAL_FAILURE(started = signed_in.start());
  HeadlessProcess& host = *started;
  // One completed session with one segment and one speaker is written directly, so no recording
  // has to be made. The ids s1, g1 and sp1 are the ones the patches below aim at.
  testing::exec_sql(signed_in.user_db(),
                    "INSERT INTO transcription_sessions(id, workspace_id, source_kind, source_filename, status, "
                    "created_at, updated_at) VALUES ('s1', 'default', 'live_recording', 'Recording s1', 'completed', "
                    "1, 100);"
                    "INSERT INTO transcription_segments(id, session_id, position, start_ms, end_ms, speaker_id, text, "
                    "original_text) VALUES ('g1', 's1', 0, 0, 1000, NULL, 'hello', 'hello');"
                    "INSERT INTO transcription_speakers(session_id, speaker_id, position, label_mode, display_name) "
                    "VALUES ('s1', 'sp1', 0, 'anonymous', 'Speaker 1')");
  // An unfinished object: it ends in a comma, and each request adds its own members and the
  // closing brace.
  const std::string where = R"({"workspaceId":"default","sessionId":"s1",)";

  for (const auto& doc : documents()) {
    // The document's members are unknown to a segment patch, yet the known text beside them has to
    // be applied. The text carries the document's name, so a row left from the previous round
    // cannot pass for this one's edit.
    const json text = call_text(host, "text-" + doc.name, "transcription_patch_segment",
                                where + R"("segmentId":"g1","patch":)" +
                                    with_members(R"("text":"edited )" + doc.name + "\"", doc) + "}");
    ASSERT_EQ(text["ok"], true) << doc.name << " -> " << brief(text);
    EXPECT_EQ(testing::query_text(signed_in.user_db(), "SELECT text FROM transcription_segments WHERE id = 'g1'"),
              "edited " + doc.name);

    struct Case {
      std::string cmd;
      std::string target;
      std::string member;
      std::string error;
    };
    // In these cases the document is itself the value of a member the patch knows, as in
    // "patch":{"color":{"fileBytes":[]}}. Each member has its own error code, so the answer shows
    // that the value got as far as that member's check and was not turned away earlier as an
    // unreadable request.
    const Case cases[] = {
        {"transcription_patch_segment", R"("segmentId":"g1")", "speakerId", "ai.transcription.error.speakerMissing"},
        {"transcription_patch_speaker", R"("speakerId":"sp1")", "memberUserId",
         "ai.transcription.error.invalidSpeakerMemberUserId"},
        {"transcription_patch_speaker", R"("speakerId":"sp1")", "color", "ai.transcription.error.invalidSpeakerColor"},
    };
    for (const auto& c : cases) {
      const json refused = call_text(host, c.member + "-" + doc.name, c.cmd,
                                     where + c.target + R"(,"patch":{")" + c.member + R"(":)" + doc.text + "}}");
      EXPECT_EQ(refused["error"], c.error) << c.member << " " << doc.name << " -> " << brief(refused);
    }

    // The session patch runs after the refused ones, so it also shows that those left the session
    // usable. The summary is the document's name and differs in each round.
    const json session = call_text(host, "session-" + doc.name, "transcription_update_session",
                                   where + R"("patch":)" + with_members(R"("summaryText":")" + doc.name + "\"", doc) +
                                       "}");
    ASSERT_EQ(session["ok"], true) << doc.name << " -> " << brief(session);
    EXPECT_EQ(session["result"]["summaryText"], doc.name);
  }
  EXPECT_EQ(host.wait_exit(), 0);
}

}  // namespace
}  // namespace tovemar::host
