// The authority checks of the JSON pass-through command and the recording of
// mail-status answers, against a loopback backend.
#include "session/backend_authority.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <future>

#include "db/database_files.h"
#include "db/db_test_support.h"
#include "db_setup/database_selection.h"
#include "json/json.h"
#include "session/auth_session.h"
#include "session/session_test_support.h"
#include "support/loopback_server.h"

namespace tovemar::session {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;

// Every refused authority in these tests gives this same error, so a caller can't tell from it
// which check failed. Tests compare the kind and the message together.
const UpdateFeedError kRetired{"RequestFailed", "client_operation_retired"};

// Drives the pass-through command against a loopback server. A test adds its routes, starts the
// server, signs in to capture an authority, and then sends requests that carry it. Whatever
// changes after the capture is what the checks have to notice.
class SessionBackendAuthority : public testing::SessionFixture {
 protected:
  // A signed-in user u1 whose file is active and whose session names the
  // loopback backend.
  void sign_in() {
    prepare_user_file("u1");
    {
      auto lifecycle = state->lifecycle->lock();
      ASSERT_TRUE(db_setup::select_active_database(*state, **lifecycle, "u1", dir / db::user_database_file_name("u1").value()));
    }
    auto record = testing::stored_record("u1", "ACCESS-1", "REFRESH-1");
    // The stored address ends in a slash while the requests use the bare origin, so the tests pass
    // only if that difference doesn't count.
    record.api_base_url = server.origin() + "/";
    store(record);
    // Captured last, once the file is active and the session is stored, since either one missing
    // would leave no authority to take.
    authority = auth_session_get(runtime, *state).value()->native_http_authority.value();
  }
  BackendHttpRequestInput input(const std::string& path, const std::string& method = "GET",
                                std::optional<std::string> token = "ACCESS-1") {
    BackendHttpRequestInput in;
    in.base_url = server.origin();
    in.path = path;
    in.method = method;
    in.access_token = std::move(token);
    in.initiating_authority = authority;
    return in;
  }
  // Runs the two steps in the order they depend on: first the authority is resolved from the
  // input, then the exchange runs under the resolved one. A refusal in the first step means the
  // backend is never contacted.
  std::expected<BackendHttpResponse, UpdateFeedError> send(const BackendHttpRequestInput& in) {
    auto resolved = resolve_backend_http_authority(runtime, *state, in);
    if (!resolved) return std::unexpected(resolved.error());
    return backend_http_request(runtime, *state, *resolved, in, options);
  }

  LoopbackServer server;
  BackendHttpAuthority authority;
  BackendClientOptions options{.timeouts = {5s, 5s, 5s}};
};

TEST_F(SessionBackendAuthority, ExplicitCredentialsNeedACompleteAuthority) {
  server.start();
  sign_in();
  // Each variant lacks one part. A request with its own token needs a generation, a scope and, on
  // its input, a mail epoch, even when the path has nothing to do with mail.
  auto no_authority = input("/x");
  no_authority.initiating_authority.reset();
  auto no_scope = input("/x");
  no_scope.initiating_authority->scope.reset();
  auto no_epoch = input("/x");
  no_epoch.initiating_authority->mail_epoch.reset();
  // Refreshing counts as using credentials although no access token is given, so it can't go out
  // without an authority either.
  auto refresh = input("/auth/refresh", "POST", std::nullopt);
  refresh.initiating_authority.reset();
  for (const auto* in : {&no_authority, &no_scope, &no_epoch, &refresh}) {
    EXPECT_EQ(resolve_backend_http_authority(runtime, *state, *in).error(), kRetired) << in->path;
  }

  // Without them, the present generation alone; the given authority is ignored.
  runtime.auth_session_generation = 8;
  // A token of spaces counts as none. The authority that input() attaches is passed over, and the
  // result holds only the generation 8 set above.
  auto anonymous = input("/communications/mail/list", "GET", "   ");
  EXPECT_EQ(resolve_backend_http_authority(runtime, *state, anonymous).value(), (BackendHttpAuthority{8, {}, {}}));
}

TEST_F(SessionBackendAuthority, TheMailEpochCountsOnlyForMailAndCalendarPaths) {
  server.start();
  sign_in();
  (**state->lifecycle->lock()).mail_epoch = 3;  // the authority still says 0
  // The epoch has moved from 0 to 3, so paths bound to it are refused. The match respects case,
  // which is why the third path passes although it differs from the first only in its capitals.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/communications/mail/list", false},
      {"/communications/google/calendar/events", false},
      {"/Communications/Mail/list", true},
      {"/v1/ai/summarise", true},
  };
  for (const auto& [path, passes] : cases) {
    const auto resolved = resolve_backend_http_authority(runtime, *state, input(path));
    EXPECT_EQ(resolved.has_value(), passes) << path;
    if (resolved) {
      // The epoch is removed from the resolved authority, so later checks of the same request
      // won't compare it either.
      EXPECT_EQ(resolved->mail_epoch, std::nullopt) << path;
    }
  }
}

TEST_F(SessionBackendAuthority, TheCheckFollowsTheSessionTheDatabaseAndTheLocks) {
  server.start();
  sign_in();
  EXPECT_TRUE(check_backend_authority(runtime, *state, authority));
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"another stored user", [&] { store(testing::stored_record("u2")); }},
      {"no stored session", [&] { std::filesystem::remove(token_store_path(dir)); }},
      {"unreadable store", [&] { testing::write_file(token_store_path(dir), "x"); }},
      {"a sign-in or sign-out", [&] { ++runtime.auth_session_generation; }},
      {"the mail scope moved", [&] { ++(**state->lifecycle->lock()).mail_epoch; }},
      {"the file was replaced", [&] { (**state->lifecycle->lock()).bump_file_generation(dir / db::user_database_file_name("u1").value()); }},
      {"a poisoned lifecycle lock", [&] { testing::poison(*state->lifecycle); }},
      {"a poisoned auth commit guard", [&] { testing::poison(runtime.auth_commit_guard); }},
  };
  for (const auto& [name, change] : changes) {
    // Signing in again for each entry repairs what the previous change broke and captures a fresh
    // authority, so each change starts from a state that passes.
    sign_in();
    ASSERT_TRUE(check_backend_authority(runtime, *state, authority)) << name;
    change();
    EXPECT_EQ(check_backend_authority(runtime, *state, authority).error(), kRetired) << name;
    // The poison has to be lifted before the next round, because sign_in takes the lifecycle lock
    // itself.
    state->lifecycle->clear_poison();
    runtime.auth_commit_guard.clear_poison();
  }
}

TEST_F(SessionBackendAuthority, AnAnswerToARetiredSessionIsWithheld) {
  // The promise tells the test that the request has reached the backend. The clear then falls
  // between the sending and the answer, which is the moment under test.
  std::promise<void> arrived;
  server.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    arrived.set_value();
    server.gate().wait();
    res.set_content(R"({"data":1})", "application/json");
  });
  server.start();
  sign_in();
  auto pending = std::async(std::launch::async, [&] { return send(input("/slow")); });
  arrived.get_future().wait();
  ASSERT_TRUE(auth_session_clear(runtime, *state, std::nullopt, false));
  server.gate().open();
  EXPECT_EQ(pending.get().error(), kRetired);

  // Nothing is sent once the authority is stale.
  EXPECT_EQ(backend_http_request(runtime, *state, authority, input("/slow"), options).error(), kRetired);
  // Only the first request was seen, so the second was refused before anything was sent.
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(SessionBackendAuthority, ACompletedAccountDeletionIsDeliveredRegardless) {
  std::string answer;
  server.server().Post("/auth/delete-account", [&](const httplib::Request&, httplib::Response& res) {
    // Raised inside the handler, so the authority is still good when the request leaves and stale
    // when the answer comes back.
    ++runtime.auth_session_generation;  // the session ends meanwhile
    res.set_content(answer, "application/json");
  });
  server.start();
  struct Case {
    bool preserve;
    std::string method;
    std::string body;
    bool delivered;
  };
  // An answer outlives its session only if the caller asked for that, the method is exactly POST,
  // and the body is exactly {\"ok\":true}. An extra key, a number in place of true, or a space
  // before the method brings back the ordinary refusal.
  const Case cases[] = {
      {true, "POST", R"({"ok":true})", true},
      {false, "POST", R"({"ok":true})", false},
      {true, "POST", R"({"ok":true,"x":1})", false},
      {true, "POST", R"({"ok":1})", false},
      {true, " POST", R"({"ok":true})", false},
  };
  for (const auto& c : cases) {
    // The handler ends the session in every round, so each case needs a new sign-in before it can
    // send.
    sign_in();
    answer = c.body;
    auto in = input("/auth/delete-account", c.method);
    in.preserve_completed_response = c.preserve;
    const auto res = send(in);
    EXPECT_EQ(res.has_value(), c.delivered) << c.body;
    if (res) {
      EXPECT_EQ(json::dump(res->body), c.body);
    }
  }
}

TEST_F(SessionBackendAuthority, OnlyTheLatestMailStatusOfTheSameSessionIsRecorded) {
  std::atomic<int> requests{0};
  std::promise<void> first_arrived;
  server.server().Get("/communications/mail/status", [&](const httplib::Request&, httplib::Response& res) {
    // The running number doubles as the account revision in the answer, so the recorded revision
    // tells which of the two answers was kept.
    const int n = ++requests;
    if (n == 1) {
      first_arrived.set_value();
      server.gate().wait();
    }
    const nlohmann::json doc = {{"contractVersion", "v1"},
                                {"accounts",
                                 {{{"id", "acc"},
                                   {"providerKind", "IMAP_SMTP"},
                                   {"tokenAuthority", "USER_CREDENTIAL"},
                                   {"status", "CONNECTED"},
                                   {"reauthRequired", false},
                                   {"accountRevision", n}}}}};
    res.set_content(doc.dump(), "application/json");
  });
  server.start();
  sign_in();
  const auto status_of = [&] { return (**state->lifecycle->lock()).mail_status; };

  // Two overlapping requests: the earlier answer comes last and is dropped.
  auto first = std::async(std::launch::async, [&] { return send(input("/communications/mail/status")); });
  first_arrived.get_future().wait();
  // This request starts and finishes while the first is held at the gate, so it is the later one
  // by order of sending although it is answered first.
  ASSERT_TRUE(send(input("/communications/mail/status")));
  server.gate().open();
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(status_of());
  // Revision 2 belongs to the second request. The first caller did get its answer, but recording
  // it would have put the older revision 1 back.
  EXPECT_EQ(status_of()->account_revisions, (std::map<std::string, std::int64_t>{{"acc", 2}}));
  EXPECT_EQ(status_of()->owner_id, "u1");
  EXPECT_EQ(status_of()->backend_origin, server.origin());
  EXPECT_EQ((**state->lifecycle->lock()).mail_status_request_counter, 2u);

  // Another token than the stored one: answered, not recorded.
  (**state->lifecycle->lock()).mail_status.reset();
  auto other_token = input("/communications/mail/status", "GET", "ACCESS-2");
  const auto answered = send(other_token);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  EXPECT_FALSE(status_of());

  // Without a token nothing is counted; with a blank one the request counts.
  ASSERT_TRUE(send(input("/communications/mail/status", "GET", std::nullopt)));
  // The counter stood at 2, and the request with ACCESS-2 raised it to 3 although its answer was
  // not recorded. The request without a token added nothing.
  EXPECT_EQ((**state->lifecycle->lock()).mail_status_request_counter, 3u);
  ASSERT_TRUE(send(input("/communications/mail/status", "GET", " ")));
  EXPECT_EQ((**state->lifecycle->lock()).mail_status_request_counter, 4u);
  EXPECT_FALSE(status_of()) << "a blank token resolves without scope, so nothing is recorded";
}

}  // namespace
}  // namespace tovemar::session
