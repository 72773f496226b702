// The Gmail mail commands in process, against loopback fakes of Gmail and of
// the backend's token lease: the folder list and its refresh decisions, the
// stored message, mark read, archive, delete with its fallback, send and
// reply checked in the decoded message.
#include <gtest/gtest.h>
#include <httplib.h>

#include <array>
#include <mutex>

#include <nlohmann/json.hpp>

#include "communications/accounts_test_support.h"
#include "features/communications/mail_commands.h"
#include "features/communications/mime.h"
#include "features/communications/token_lease.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace tovemar::communications {
namespace {

using nlohmann::json;
using testing::AccountsFixture;
using testing::LoopbackServer;

// Encodes bytes as base64 with the URL-safe alphabet and without "=" padding, so that fake message
// bodies arrive in the form the mail code decodes. Three bytes become four characters; one byte
// left over gives two characters and two give three. "Hi" is 0x48 0x69, so v is 0x486900, the
// indexes are 18, 6 and 36, and the result is "SGk".
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size() because size() - 2 would wrap around to a huge number for input
  // shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // Each byte goes through unsigned char first: where char is signed, a byte from 0x80 up, as in
    // UTF-8 text, would be sign-extended and spoil the higher bits of v.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // The loop stops with zero, one or two bytes unread; zero writes nothing more, which also covers
  // empty input.
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Builds a message that makes the parser choose. The HTML part stands before the plain one, the
// plain type and the subject header are in upper case, and the PDF part has a file name but no
// data. internalDate is a string of milliseconds, as Gmail sends it, and tests vary it to fix the
// order of messages.
json gmail_message(const std::string& id, const std::string& plain = "Hello https://example.com/x\n\n\n\nBye",
                   const std::string& internal_date = "1700000000123") {
  return {{"id", id},
          {"threadId", "t-" + id},
          {"labelIds", {"INBOX", "UNREAD"}},
          {"snippet", " snip "},
          {"internalDate", internal_date},
          {"payload",
           {{"mimeType", "multipart/mixed"},
            {"headers",
             {{{"name", "SUBJECT"}, {"value", "Hello " + id}},
              {{"name", "From"}, {"value", "\"Ann\" <ann@example.com>"}},
              {{"name", "To"}, {"value", "me@example.com"}},
              {{"name", "Message-ID"}, {"value", "<" + id + "@x>"}}}},
            {"parts",
             {{{"mimeType", "text/html"}, {"body", {{"data", base64url("<b>html</b>")}}}},
              {{"mimeType", "TEXT/PLAIN"}, {"body", {{"data", base64url(plain)}}}},
              {{"mimeType", "application/pdf"}, {"filename", "a.pdf"}, {"body", json::object()}}}}}}};
}

// Gmail as far as these commands use it, answering what the test scripts.
class FakeGmail {
 public:
  // Registers the routes before the server starts. The handlers capture this and run on the
  // server's threads, so each takes the mutex before it reads what the test scripted.
  FakeGmail() {
    auto& s = server_.server();
    s.Get("/gmail/v1/users/me/messages", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // A missing pageToken reads as an empty string, so the first page of the inbox has the key
      // "INBOX|" and the next one "INBOX|P2".
      const std::string key = req.get_param_value("labelIds") + "|" + req.get_param_value("pageToken");
      const auto it = lists.find(key);
      res.status = list_status;
      // A label without a script answers "{}" under list_status, which looks like an empty folder
      // and not like a failure, unless the test changes the status.
      res.set_content(it == lists.end() ? "{}" : it->second.dump(), "application/json");
    });
    // The pattern .+ also matches a slash, so the id "a/b" finds its entry once httplib has
    // decoded the path.
    s.Get(R"(/gmail/v1/users/me/messages/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      const auto it = messages.find(req.matches[1]);
      if (it == messages.end()) {
        // An id that is listed but has no entry in messages gets a 404. Tests use this to play a
        // message that vanished between the list and the fetch.
        res.status = 404;
        return;
      }
      res.set_content(it->second.dump(), "application/json");
    });
    s.Post(R"(/gmail/v1/users/me/messages/send)", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.status = send_status;
      res.set_content(send_body, "application/json");
    });
    // One route serves both changes, and the last path segment picks the status. A test can
    // therefore let trash fail while modify succeeds, which is what the fallback of delete needs.
    s.Post(R"(/gmail/v1/users/me/messages/(.+)/(modify|trash))", [this](const httplib::Request& req,
                                                                         httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.status = req.matches[2] == "trash" ? trash_status : modify_status;
      res.set_content("{\"gone\":true}", "application/json");
    });
    server_.start();
  }
  std::string origin() const { return server_.origin(); }
  std::vector<testing::SeenRequest> seen() const { return server_.seen(); }

  // Public so that a test can hold it while it fills the maps that the handlers read on other
  // threads.
  std::mutex mutex_;
  std::map<std::string, json> lists;  // "LABEL|pageToken" -> list answer
  // Keyed by the plain message id, without the account prefix that the commands put before it.
  std::map<std::string, json> messages;
  int list_status = 200;
  int trash_status = 200;
  int modify_status = 200;
  int send_status = 200;
  // The id here decides which message stands for Gmail's copy of a sent mail; a test that wants
  // the copy stored adds "sent-1" to messages.
  std::string send_body = R"({"id":"sent-1","threadId":"t-sent"})";

 private:
  // Declared last, so it is destroyed first, while the mutex and the maps its handlers use still
  // exist.
  LoopbackServer server_;
};

// Joins the two fakes to the account fixture. The backend hands out the token, Gmail receives the
// mail requests, and because the two are separate servers, counting what Gmail has seen never
// counts a lease.
class CommunicationsGmail : public AccountsFixture {
 protected:
  // Members are initialised in the order they are declared, so gmail is already running here and
  // has an origin to put into the environment variable.
  CommunicationsGmail() : gmail_url("TOVEMAR_GMAIL_API_URL", gmail.origin()) {
    // Every lease gets the same token, with an expiry far ahead, so a test can name the exact
    // Authorization header it expects and no run depends on the clock.
    backend.server().Post(std::string(kTokenLeasePath), [](const httplib::Request&, httplib::Response& res) {
      res.set_content(json{{"accessToken", "LEASED-TOKEN-1"},
                           {"expiresAt", "2999-01-01T00:00:00Z"},
                           {"scopes", {"https://www.googleapis.com/auth/gmail.modify"}},
                           {"purpose", "gmail_modify"},
                           {"providerAccount", {{"id", "bp-1"}, {"status", "CONNECTED"}, {"scopeStatus", "full"}}}}
                          .dump(),
                      "application/json");
    });
    backend.start();
    // The backend has to be listening first, since its origin is part of the session; the brokered
    // account is added once that session exists.
    sign_in(backend.origin(), "dev-1");
    account = brokered_account();
  }
  // Copies the requests Gmail has seen, in the order they were recorded, so tests can use front(),
  // back() or an index. An empty method keeps them all.
  std::vector<testing::SeenRequest> gmail_requests(std::string_view method = "") const {
    std::vector<testing::SeenRequest> out;
    for (auto& r : gmail.seen()) {
      if (method.empty() || r.method == method) out.push_back(r);
    }
    return out;
  }
  Result<CommunicationsEmailListPage> list(const std::string& folder, std::optional<std::string> cursor = {},
                                           std::optional<std::int64_t> limit = {}) {
    return communications_email_list(*state, {folder, std::move(cursor), limit});
  }
  static std::vector<std::string> ids(const CommunicationsEmailListPage& page) {
    std::vector<std::string> out;
    for (const auto& item : page.items) out.push_back(item.provider_message_id);
    return out;
  }
  // Gives the JSON posted by the send with this index, with the readable message added under
  // "decoded", so a test can check threadId and the headers from one value. The index counts posts
  // to the send address alone; modify and trash requests are passed over.
  json sent_raw_headers_and_body(std::size_t index = 0) {
    std::vector<testing::SeenRequest> sends;
    for (auto& r : gmail_requests("POST")) {
      if (r.target == "/gmail/v1/users/me/messages/send") sends.push_back(r);
    }
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns json. The next line therefore leaves by hand before the index is used.
    EXPECT_GT(sends.size(), index);
    if (sends.size() <= index) return json();
    const json body = json::parse(sends[index].body);
    const auto decoded = decode_base64url(body["raw"].get<std::string>());
    EXPECT_TRUE(decoded);
    json out = body;
    out["decoded"] = decoded.value_or("");
    return out;
  }

  // Has to stay above gmail_url, whose initialiser asks it for its origin.
  FakeGmail gmail;
  testing::ScopedEnv gmail_url;
  LoopbackServer backend;
  ConnectedProviderAccountRecord account;
};

// Walks one folder through its states in order: empty, paged, fresh, stale, out of reach and
// refused. Each step relies on the rows and the sync state the step before left behind, so the
// steps cannot be reordered.
TEST_F(CommunicationsGmail, TheListFetchesWhatIsMissingOrStaleAndPagesPastTheStoredRows) {
  {
    std::lock_guard lock(gmail.mutex_);
    gmail.lists["INBOX|"] = {{"messages", {{{"id", "m1"}}, {{"id", "gone"}}, {{"id", "m2"}, {"threadId", "x"}}}},
                             {"nextPageToken", "P2"}};
    gmail.lists["INBOX|P2"] = {{"messages", {{{"id", "m3"}}}}};
    // m3, of the next page, is the oldest.
    gmail.messages["m1"] = gmail_message("m1", "one", "1700000003000");
    gmail.messages["m2"] = gmail_message("m2", "two", "1700000002000");
    gmail.messages["m3"] = gmail_message("m3", "three", "1700000001000");
  }
  // An empty folder is fetched; a message Gmail no longer has is skipped.
  auto page = list(" Archive ");
  ASSERT_TRUE(page) << page.error();
  // Three ids were listed, but "gone" answers 404, so two rows are stored. The next cursor is an
  // offset into the stored rows, hence "2".
  EXPECT_EQ(ids(*page).size(), 2u);
  EXPECT_EQ(page->next_cursor, "2") << "a page token is stored";
  EXPECT_TRUE(page->has_more);
  const auto first_list = gmail_requests("GET").front();
  // The folder name " Archive " is trimmed, matched without regard to case and asked for under the
  // label INBOX. That is why the later calls for "inbox" go on from the same rows.
  EXPECT_EQ(first_list.target, "/gmail/v1/users/me/messages?maxResults=20&labelIds=INBOX");
  EXPECT_EQ(first_list.header("Authorization"), "Bearer LEASED-TOKEN-1");

  // Paging past the stored rows loads Gmail's next page.
  page = list("inbox", "+2", 250);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(ids(*page), std::vector<std::string>{"m3"});
  EXPECT_EQ(page->next_cursor, std::nullopt);
  EXPECT_FALSE(page->has_more);
  // Index 4 follows from the first load: one list request and three message fetches, "gone"
  // included, take 0 to 3.
  EXPECT_EQ(gmail_requests("GET")[4].target, "/gmail/v1/users/me/messages?maxResults=20&labelIds=INBOX&pageToken=P2");

  // A fresh folder is read from the mirror alone; a bad cursor is offset 0.
  const auto asked = gmail.seen().size();
  page = list("inbox", "abc", 0);
  ASSERT_TRUE(page) << page.error();
  // A limit of 0 is raised to 1, so one of the three stored rows is shown and the next cursor is
  // "1".
  EXPECT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->next_cursor, "1");
  EXPECT_EQ(gmail.seen().size(), asked);

  // A stale folder is replaced by Gmail's first page.
  exec("UPDATE provider_sync_state SET stale_after = 1");
  // With stale_after = 1 the folder is long past its time, so this read has to ask Gmail again.
  page = list("inbox");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(ids(*page).size(), 2u) << "the page of the refresh replaced the three rows";
  // The row count alone could come from a wrong read of the mirror; the higher request count shows
  // that Gmail was really asked.
  EXPECT_GT(gmail.seen().size(), asked);

  // Gmail out of reach: stored rows are shown, an empty folder fails.
  exec("UPDATE provider_sync_state SET stale_after = 1");
  {
    testing::ScopedEnv closed("TOVEMAR_GMAIL_API_URL", "http://127.0.0.1:9");
    page = list("inbox");
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->items.size(), 2u);
    // The sent folder has never been loaded, so there are no rows to fall back on and the failure
    // must reach the caller.
    EXPECT_EQ(list("sent").error(), "communications.failedLoadEmails");
  }
  // A 401 marks the account for a new sign-in.
  gmail.list_status = 401;
  // An expired sign-in is told apart from the unreachable server above: it has its own error and
  // is also written to the account's row.
  EXPECT_EQ(list("sent").error(), "communications.account.accountAccessExpired");
  EXPECT_EQ(column("acc-1", "status"), "reauth_required");
  EXPECT_EQ(column("acc-1", "last_error_code"), "account_access_expired");
}

// Paging past the stored rows when Gmail cannot give the next page answers
// why, as an empty folder does, instead of an empty page that claims more;
// once Gmail answers, the same cursor brings the page.
TEST_F(CommunicationsGmail, APageGmailCannotGiveIsAnsweredNotShownEmpty) {
  {
    std::lock_guard lock(gmail.mutex_);
    gmail.lists["INBOX|"] = {{"messages", {{{"id", "m1"}}, {{"id", "m2"}}}}, {"nextPageToken", "P2"}};
    gmail.lists["INBOX|P2"] = {{"messages", {{{"id", "m3"}}}}};
    gmail.messages["m1"] = gmail_message("m1", "one", "1700000003000");
    gmail.messages["m2"] = gmail_message("m2", "two", "1700000002000");
    gmail.messages["m3"] = gmail_message("m3", "three", "1700000001000");
  }
  auto page = list("inbox");
  ASSERT_TRUE(page) << page.error();
  // Two rows are stored and "2" points just past them, so reading on depends on the stored token
  // P2.
  ASSERT_EQ(page->next_cursor, "2");
  {
    testing::ScopedEnv closed("TOVEMAR_GMAIL_API_URL", "http://127.0.0.1:9");
    // Offset 2 has no stored row behind it. Falling back on the mirror here would give an empty
    // page.
    EXPECT_EQ(list("inbox", "2").error(), "communications.failedLoadEmails");
  }
  // The failed attempt must not have used up or dropped the page token, or the same cursor could
  // not bring m3 now.
  page = list("inbox", "2");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(ids(*page), std::vector<std::string>{"m3"});
  EXPECT_FALSE(page->has_more);
}

TEST_F(CommunicationsGmail, AStoredMessageReadsBackAsItsDetail) {
  {
    std::lock_guard lock(gmail.mutex_);
    gmail.lists["INBOX|"] = {{"messages", {{{"id", "m1"}}}}};
    // The address has 20 characters up to its last slash and 80 after it, 100 in all, long enough
    // to be shortened in the preview.
    gmail.messages["m1"] = gmail_message("m1", std::string(30, 'x') + "\n" + "https://example.com/" +
                                                   std::string(80, 'p') + " end");
  }
  ASSERT_TRUE(list("inbox"));
  // The commands take the account id and Gmail's message id joined by a colon.
  const auto detail = communications_email_detail_get(*state, {account.id + ":m1"});
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(detail->subject, "Hello m1");
  EXPECT_EQ(detail->sender_display, "Ann");
  EXPECT_EQ(detail->sender_address, "ann@example.com");
  EXPECT_EQ(detail->recipients_summary, "me@example.com");
  // 1700000000123 milliseconds are cut to whole seconds, 1700000000, which is this time in UTC.
  EXPECT_EQ(detail->received_at, "2023-11-14T22:13:20Z");
  // The plain part is used although the HTML one comes first. The shown address keeps 20 + 18 = 38
  // characters and an ellipsis, while the line break and the text after it stay.
  EXPECT_EQ(detail->body_preview_text,
            std::string(30, 'x') + "\nhttps://example.com/" + std::string(18, 'p') + "\u2026 end");
  ASSERT_EQ(detail->links.size(), 1u);
  // The link itself keeps all 100 characters; a link taken from the shortened preview would lead
  // nowhere.
  EXPECT_EQ(detail->links[0].url, "https://example.com/" + std::string(80, 'p'));
  EXPECT_EQ(detail->reply_context,
            (CommunicationsEmailReplyContextRecord{"t-m1", "ann@example.com", "<m1@x>", std::nullopt}));
  // The PDF part counts as an attachment by its file name, although its body holds no data.
  EXPECT_TRUE(detail->has_attachments);
  EXPECT_EQ(detail->badges, (std::vector<std::string>{"Unread", "Attachments"}));
  EXPECT_EQ(communications_email_detail_get(*state, {"nope"}).error(), "communications.failedLoadEmails");

  // Mirrored links are handed out only when they are web addresses.
  exec("UPDATE provider_email_items SET body_links_json = "
       "'[{\"url\":\"javascript:alert(1)\",\"label\":\"x\"},{\"url\":\"https://ok.example/\",\"label\":\"ok\"}]'");
  // The filter works when the detail is read, so a row changed after it was stored passes through
  // it as well.
  EXPECT_EQ(communications_email_detail_get(*state, {account.id + ":m1"})->links,
            (std::vector<CommunicationsEmailLinkRecord>{{"https://ok.example/", "ok"}}));
}

TEST_F(CommunicationsGmail, MarkReadArchiveAndDelete) {
  {
    std::lock_guard lock(gmail.mutex_);
    gmail.lists["INBOX|"] = {{"messages", {{{"id", "m1"}}, {{"id", "a/b"}}, {{"id", "m3"}}}}};
    for (const char* id : {"m1", "a/b", "m3"}) gmail.messages[id] = gmail_message(id);
  }
  ASSERT_TRUE(list("inbox"));
  // Counted first, so that the two calls below can be measured by the difference.
  const auto before = gmail_requests("POST").size();
  ASSERT_TRUE(communications_email_mark_read(*state, {account.id + ":m1"}));
  ASSERT_TRUE(communications_email_mark_read(*state, {account.id + ":m1"}));
  auto posts = gmail_requests("POST");
  ASSERT_EQ(posts.size(), before + 1) << "an already read message asks Gmail nothing";
  EXPECT_EQ(posts.back().target, "/gmail/v1/users/me/messages/m1/modify");
  EXPECT_EQ(json::parse(posts.back().body), (json{{"removeLabelIds", {"UNREAD"}}}));
  EXPECT_EQ(communications_email_mark_read(*state, {"nope"}).error(), "communications.failedLoadEmails");

  // An id with "/" stays one path segment.
  ASSERT_TRUE(communications_email_archive(*state, {account.id + ":a/b"}));
  // The slash has to be sent as %2F; left as it is, it would split the id into two path segments.
  EXPECT_EQ(gmail_requests("POST").back().target, "/gmail/v1/users/me/messages/a%2Fb/modify");
  // The same message cannot be archived twice: the second call is answered with the archive error.
  EXPECT_EQ(communications_email_archive(*state, {account.id + ":a/b"}).error(), "communications.email.failedArchive");

  // Gmail no longer has it: the delete still succeeds, with a line on stderr.
  gmail.trash_status = 404;
  ::testing::internal::CaptureStderr();
  const auto deleted = communications_email_delete(*state, {account.id + ":m1"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_NE(err.find("[communications] gmail delete treated as success for missing message m1: status=404 body="),
            std::string::npos)
      << err;
  // Although Gmail answered 404, the first delete dropped the message here too, so a second one
  // has nothing to work on.
  EXPECT_EQ(communications_email_delete(*state, {account.id + ":m1"}).error(), "communications.email.failedDelete");

  // Trash and the modify request that stands in for it both fail now, so the delete has to fail,
  // and stderr carries the status of the second attempt.
  gmail.trash_status = 500;
  gmail.modify_status = 500;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(communications_email_delete(*state, {account.id + ":m3"}).error(), "communications.email.failedDelete");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("| modify status=500"), std::string::npos);
  // The last request is the fallback, which reaches the same end through labels: it adds TRASH and
  // takes INBOX and UNREAD away.
  EXPECT_EQ(json::parse(gmail_requests("POST").back().body),
            (json{{"addLabelIds", {"TRASH"}}, {"removeLabelIds", {"INBOX", "UNREAD"}}}));
  gmail.modify_status = 200;
  // Trash still answers 500. That m3 can be deleted now also shows that the failed attempt left it
  // stored.
  EXPECT_TRUE(communications_email_delete(*state, {account.id + ":m3"})) << "the fallback succeeded";

  exec(R"(UPDATE connected_provider_accounts SET capabilities_json = '{"emailReadonly":true,"calendarReadonly":true,"emailWrite":false,"calendarWrite":false}')");
  // The id does not exist, yet the answer is about write access, so the capability is checked
  // before the message is looked up.
  EXPECT_EQ(communications_email_archive(*state, {"not-even-there"}).error(),
            "communications.account.reconnectForWrites");
}

TEST_F(CommunicationsGmail, SendAndReplyPostTheBuiltMessage) {
  {
    std::lock_guard lock(gmail.mutex_);
    gmail.lists["INBOX|"] = {{"messages", {{{"id", "m1"}}}}};
    gmail.messages["m1"] = gmail_message("m1");
    // Gmail's copy of the sent mail, under the id that send_body gives.
    gmail.messages["sent-1"] = gmail_message("sent-1");
  }
  ASSERT_TRUE(list("inbox"));
  using R = CommunicationsEmailRecipientInput;
  // The address needs trimming and lower case, the name holds quotes that must be escaped, and the
  // subject holds a line break followed by text that looks like a header.
  CommunicationsEmailSendInput send{std::nullopt, {{" Bo@Example.COM ", " Bo \"B\" "}}, {}, {}, "Hi\r\nBcc: evil@x", "Body"};
  // A good Cc entry does not rescue the message when the To entry names no address.
  EXPECT_EQ(communications_email_send(*state, {std::nullopt, {R{"nobody", {}}}, {R{"cc@x.example", {}}}, {}, "s", "b"})
                .error(),
            "communications.compose.failedSend");
  // The first field names the account the draft was written for; another account than the current
  // one stops the send.
  EXPECT_EQ(communications_email_send(*state, {std::string("other"), {R{"a@b", {}}}, {}, {}, "s", "b"}).error(),
            "ai.emailDrafting.error.mailboxChanged");
  ASSERT_TRUE(communications_email_send(*state, send));
  const json sent = sent_raw_headers_and_body();
  const std::string message = sent["decoded"];
  EXPECT_EQ(message.find("To: \"Bo \\\"B\\\"\" <bo@example.com>\r\n"), 0u) << message;
  // CR and LF each become a space, which gives the two spaces after "Hi". The rest stays part of
  // the subject, and the next check shows that no Bcc header came of it.
  EXPECT_NE(message.find("Subject: Hi  Bcc: evil@x\r\n"), std::string::npos) << message;
  EXPECT_EQ(message.find("\r\nBcc:"), std::string::npos) << message;
  EXPECT_FALSE(sent.contains("threadId"));
  // Gmail's copy went to the sent folder.
  EXPECT_TRUE(communications_email_detail_get(*state, {account.id + ":sent-1"}));

  // A reply carries the thread and the threading headers.
  CommunicationsEmailReplyInput reply{account.id + ":m1", account.id, {R{"ann@example.com", {}}}, {}, {}, "Re: Hello",
                                      "Thanks"};
  ASSERT_TRUE(communications_email_reply(*state, reply));
  // Index 1 is the second message posted: the two refused sends above never reached the send
  // address.
  const json replied = sent_raw_headers_and_body(1);
  EXPECT_EQ(replied["threadId"], "t-m1");
  EXPECT_NE(replied["decoded"].get<std::string>().find("In-Reply-To: <m1@x>\r\n"), std::string::npos);
  exec("UPDATE provider_email_items SET reply_context_json = 'null'");
  // The stored reply context is now the JSON value null, so there is no thread to answer in. The
  // error depends on the input: with an expected account it is mailboxChanged, without one
  // failedLoadEmails.
  EXPECT_EQ(communications_email_reply(*state, reply).error(), "ai.emailDrafting.error.mailboxChanged");
  reply.expected_account_id.reset();
  EXPECT_EQ(communications_email_reply(*state, reply).error(), "communications.failedLoadEmails");

  // Accepted, but the answer is not JSON: reported as failed.
  gmail.send_body = "not json";
  EXPECT_EQ(communications_email_send(*state, send).error(), "communications.compose.failedSend");
  gmail.send_status = 401;
  EXPECT_EQ(communications_email_send(*state, send).error(), "communications.account.accountAccessExpired");
  {
    testing::ScopedEnv closed("TOVEMAR_GMAIL_API_URL", "http://127.0.0.1:9");
    // The 401 just before concerns the account, so its status is set back to connected; the error
    // checked next is then the one for the unreachable address.
    exec("UPDATE connected_provider_accounts SET status = 'connected'");
    EXPECT_EQ(communications_email_send(*state, send).error(), "communications.compose.cannotSendOffline");
  }
}

// A recipient that would have to be left out for a line break in its address
// or name refuses the whole send or reply, whichever list it stands in, and
// nothing reaches Gmail; trimmed line breaks at the ends are no line break.
TEST_F(CommunicationsGmail, ARecipientWithALineBreakRefusesTheWholeMessage) {
  {
    std::lock_guard lock(gmail.mutex_);
    gmail.lists["INBOX|"] = {{"messages", {{{"id", "m1"}}}}};
    gmail.messages["m1"] = gmail_message("m1");
    gmail.messages["sent-1"] = gmail_message("sent-1");
  }
  ASSERT_TRUE(list("inbox"));
  using R = CommunicationsEmailRecipientInput;
  using Lists = std::array<std::vector<R>, 3>;  // to, cc, bcc
  const R good{"ok@x.example", "Ok"};
  // Three line breaks, three lists and two places, address or name, give 18 cases, and each is
  // tried as a send and as a reply.
  std::vector<std::pair<std::string, Lists>> cases;
  for (const std::string line_break : {"\r", "\n", "\r\n"}) {
    for (std::size_t list = 0; list < 3; ++list) {
      for (const bool in_name : {false, true}) {
        const R bad = in_name ? R{"bad@x.example", "Bad" + line_break + "Bcc: spy@evil.example"}
                              : R{"bad@x.example" + line_break + "Bcc: spy@evil.example", std::nullopt};
        // The good recipient keeps the To list filled, so a refusal cannot come from a message
        // without recipients.
        Lists lists{std::vector<R>{good}, {}, {}};
        lists[list].push_back(bad);
        const std::string field = list == 0 ? "to" : list == 1 ? "cc" : "bcc";
        // dump() writes the line break as an escape, which keeps the trace label on one line.
        cases.emplace_back(field + (in_name ? " name " : " address ") + json(line_break).dump(), lists);
      }
    }
  }
  // Turns success into the text "<sent>", so a case that wrongly goes through shows up as a plain
  // difference between two strings.
  const auto refusal = [](const Status& outcome) { return outcome ? std::string("<sent>") : outcome.error(); };
  const auto asked = gmail.seen().size();
  for (const auto& [label, lists] : cases) {
    SCOPED_TRACE(label);
    EXPECT_EQ(refusal(communications_email_send(*state, {std::nullopt, lists[0], lists[1], lists[2], "s", "b"})),
              "communications.compose.failedSend");
    EXPECT_EQ(refusal(communications_email_reply(
                  *state, {account.id + ":m1", account.id, lists[0], lists[1], lists[2], "Re", "b"})),
              "communications.compose.failedSend");
  }
  EXPECT_EQ(gmail.seen().size(), asked);

  // Line breaks the trimming removes leave the recipient as the user meant it.
  ASSERT_TRUE(communications_email_send(
      *state, {std::nullopt, {R{"\r\nok@x.example\n", "Ok\r\n"}}, {R{"\ncc@x.example\r", {}}}, {}, "s", "b"}));
  // Index 0 is this message, the first one posted in this test.
  const std::string message = sent_raw_headers_and_body()["decoded"];
  EXPECT_EQ(message.find("To: \"Ok\" <ok@x.example>\r\n"), 0u) << message;
  EXPECT_NE(message.find("\r\nCc: cc@x.example\r\n"), std::string::npos) << message;
}

// Each recipient entry is one address or the message is refused: an entry
// that names no address, several addresses (a list, a group, two addresses
// side by side) or holds a control character refuses the whole send or reply
// in whichever list it stands, and nothing reaches Gmail. A display name,
// a quoted name with a comma, a comment and a quoted local part still name
// one address and are sent to exactly that address; blank entries are
// skipped.
TEST_F(CommunicationsGmail, ARecipientEntryIsOneAddressOrTheMessageIsRefused) {
  {
    std::lock_guard lock(gmail.mutex_);
    gmail.lists["INBOX|"] = {{"messages", {{{"id", "m1"}}}}};
    gmail.messages["m1"] = gmail_message("m1");
  }
  ASSERT_TRUE(list("inbox"));
  using R = CommunicationsEmailRecipientInput;
  using namespace std::string_literals;
  struct Case {
    R entry;
    std::optional<std::string> header;  // as written; none: refused
  };
  // The entries without a header are refused, the others are sent as written there. The s suffix
  // keeps a NUL inside the string, which would otherwise end at it. A blank address with a plain
  // name is skipped, but with a control character in the name it is refused. Text in the address
  // field comes out in lower case, while the separate name keeps its case.
  const Case cases[] = {
      {{"bo@example.com, evil2@x.example", {}}, {}},
      {{"bo@example.com,", {}}, {}},
      {{"bo@example.com; evil2@x.example", {}}, {}},
      {{"bo@example.com evil2@x.example", {}}, {}},
      {{"<bo@example.com> <evil2@x.example>", {}}, {}},
      {{"Bo <bo@example.com>, evil2@x.example", {}}, {}},
      {{"bo@example.com <evil2@x.example>", {}}, {}},
      {{"Team: bo@example.com, evil2@x.example;", {}}, {}},
      {{"undisclosed-recipients:;", {}}, {}},
      {{"bo@example.com>, <evil2@x.example", "Bo"}, {}},
      {{"Bo <bo@example.com>", "Bo"}, {}},
      {{"\"bo@example.com", {}}, {}},
      {{"Bo <bo@example.com", {}}, {}},
      {{"bo@example.com (note", {}}, {}},
      {{"nobody", {}}, {}},
      {{"Bo Smith", "Bo"}, {}},
      {{"bo@", {}}, {}},
      {{"@example.com", {}}, {}},
      {{"<>", {}}, {}},
      {{"bo@example.com\0"s, {}}, {}},
      {{"bo@exa\0mple.com"s, {}}, {}},
      {{"bo@example.com\tevil2@x.example", {}}, {}},
      {{"bo@exa\x01mple.com", {}}, {}},
      {{"bo@exa\x7fmple.com", {}}, {}},
      {{"bo@exa\u0085mple.com", {}}, {}},
      {{"bo@example.com", "Bo\0"s}, {}},
      {{"bo@example.com", "B\x1bo"}, {}},
      {{"  ", "Bo\0"s}, {}},
      {{" Bo@Example.COM ", {}}, "bo@example.com"},
      {{"Bo <Bo@example.com>", {}}, "bo <bo@example.com>"},
      {{"\"Bo, Smith\" <bo@example.com>", {}}, "\"bo, smith\" <bo@example.com>"},
      {{"bo@example.com (Bo, at work)", {}}, "bo@example.com (bo, at work)"},
      {{"\"bo smith\"@example.com", {}}, "\"bo smith\"@example.com"},
      {{"bo@[192.0.2.1]", {}}, "bo@[192.0.2.1]"},
      {{"bo@example.com", "Smith, Bo <evil2@x.example>"}, "\"Smith, Bo <evil2@x.example>\" <bo@example.com>"},
      {{"  ", "Bo"}, "<skipped>"},
  };
  const std::string kSendTarget = "/gmail/v1/users/me/messages/send";
  const auto sends = [&] {
    std::vector<testing::SeenRequest> out;
    for (auto& r : gmail_requests("POST")) {
      if (r.target == kSendTarget) out.push_back(r);
    }
    return out;
  };
  // The value of each address header of the last message sent ("" when absent).
  const auto address_headers = [&] {
    const auto sent = sends();
    std::array<std::string, 3> out;
    if (sent.empty()) return out;
    const std::string message = decode_base64url(json::parse(sent.back().body)["raw"].get<std::string>()).value_or("");
    // Keeps the line end of the last header, so that each value read below is closed by one.
    const std::string head = message.substr(0, message.find("\r\n\r\n") + 2);
    const std::array<std::string, 3> names{"To: ", "Cc: ", "Bcc: "};
    for (std::size_t i = 0; i < 3; ++i) {
      // A header is looked for at the very start or after a line end. A plain search for "To: "
      // would also hit the In-Reply-To header that a reply carries.
      const auto at = head.starts_with(names[i]) ? 0 : head.find("\r\n" + names[i]);
      if (at == std::string::npos) continue;
      // Searching again from the place found steps over the line end, if there was one, so begin
      // is the first character of the value.
      const auto begin = head.find(names[i], at) + names[i].size();
      out[i] = head.substr(begin, head.find("\r\n", begin) - begin);
    }
    return out;
  };
  const R good{"ok@x.example", {}};
  for (const auto& c : cases) {
    for (std::size_t list = 0; list < 3; ++list) {
      for (const bool reply : {false, true}) {
        SCOPED_TRACE(json(c.entry.email).dump() + " name " + json(c.entry.name.value_or("-")).dump() + " in list " +
                     std::to_string(list) + (reply ? " reply" : " send"));
        std::array<std::vector<R>, 3> lists{std::vector<R>{good}, {}, {}};
        lists[list].push_back(c.entry);
        const auto before = gmail.seen().size();
        const auto sent_before = sends().size();
        const Status outcome =
            reply ? communications_email_reply(*state, {account.id + ":m1", account.id, lists[0], lists[1], lists[2],
                                                        "Re", "b"})
                  : communications_email_send(*state, {std::nullopt, lists[0], lists[1], lists[2], "s", "b"});
        if (!c.header) {
          EXPECT_EQ(outcome ? std::string("<sent>") : outcome.error(), "communications.compose.failedSend");
          EXPECT_EQ(gmail.seen().size(), before) << "nothing reaches Gmail";
          continue;
        }
        // "sent-1" is not among the messages here, so a copy that Gmail cannot give must not turn
        // an accepted send into a failure.
        ASSERT_TRUE(outcome) << outcome.error();
        ASSERT_EQ(sends().size(), sent_before + 1);
        std::array<std::string, 3> expected{"ok@x.example", "", ""};
        if (*c.header != "<skipped>") expected[list] += (expected[list].empty() ? "" : ", ") + *c.header;
        EXPECT_EQ(address_headers(), expected);
      }
    }
  }
}

}  // namespace
}  // namespace tovemar::communications
