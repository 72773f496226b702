// The access guards, the workspace-scoped connection, the scoped commit and
// operation tokens against a bound per-user database.
#include "workspace_access/guards.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/connection.h"
#include "db/db_test_support.h"
#include "json/json.h"
#include "workspace_access/error_codes.h"
#include "workspace_access/operation_token.h"
#include "workspace_access/scoped_outcome.h"
#include "workspace_access/workspace_guard.h"
#include "workspace_access/workspace_fixture.h"

namespace tovemar::workspace_access {
namespace {

using testing::exec_sql;
using testing::kWsA;
using testing::kWsB;
using testing::query_int;

// Surrounding whitespace, braces, missing hyphens, upper-case digits and the lower-case urn prefix
// all lead to one canonical text.
TEST(WorkspaceAccessCanonicalId, AcceptsEveryUuidSpellingAndRefusesTheRest) {
  const std::string canonical = "0b7f5c2e-1d2a-4f3e-9a8b-7c6d5e4f3a2b";
  for (const char* id : {"0b7f5c2e-1d2a-4f3e-9a8b-7c6d5e4f3a2b", "0B7F5C2E-1D2A-4F3E-9A8B-7C6D5E4F3A2B",
                         "0b7f5c2e1d2a4f3e9a8b7c6d5e4f3a2b", "{0b7f5c2e-1d2a-4f3e-9a8b-7c6d5e4f3a2b}",
                         "urn:uuid:0b7f5c2e-1d2a-4f3e-9a8b-7c6d5e4f3a2b", " \t0b7f5c2e-1d2a-4f3e-9a8b-7c6d5e4f3a2b\n"}) {
    EXPECT_EQ(canonical_server_workspace_id(id), canonical) << id;
  }
  // The nil UUID is refused in its braced form too, so the check applies to the parsed value and
  // not to one spelling. The urn prefix must be lower case although the digits need not be. The
  // last two ids fail for a missing digit and for a g, which is not hexadecimal.
  for (const char* id : {"", "  ", "default", "DEFAULT", "Local", "00000000-0000-0000-0000-000000000000",
                         "{00000000000000000000000000000000}", "0b7f5c2e-1d2a-4f3e-9a8b-7c6d5e4f3a2", "ws-1",
                         "URN:UUID:0b7f5c2e-1d2a-4f3e-9a8b-7c6d5e4f3a2b", "0b7f5c2e-1d2a-4f3e-9a8b-7c6d5e4f3a2g"}) {
    EXPECT_EQ(canonical_server_workspace_id(id), std::nullopt) << id;
  }
}

// Puts catalogue rows and the bound account into a given state and asks whether an id may be used.
class WorkspaceAccessGuards : public testing::BoundWorkspaceTest {
 protected:
  // The lifecycle lock is taken for this call and released on return, so a test can change the
  // binding between calls. On success the result is the workspace's generation.
  Result<std::int64_t> access(std::string_view id) {
    auto lifecycle = state.lifecycle->lock();
    return require_workspace_access(conn, **lifecycle, id);
  }
};

// Stricter than the canonical id parser: spellings the parser accepts, such as upper case, braces
// or a leading space, are denied here. Callers must already hold the canonical text.
TEST_F(WorkspaceAccessGuards, OnlyDefaultAndAccessibleCanonicalIdsPass) {
  catalog(kWsA, "accessible", 4);
  // This row belongs to another account, u2, while u1 is bound, so kWsB is denied below although
  // its state is accessible.
  catalog(kWsB, "accessible", 0, "u2");
  // The default workspace needs no catalogue row and reports generation 0. A server workspace
  // reports the number in its row, here 4.
  EXPECT_EQ(access("default").value(), 0);
  EXPECT_EQ(access(kWsA).value(), 4);
  const std::string upper = "0B7F5C2E-1D2A-4F3E-9A8B-7C6D5E4F3A2B";
  for (const std::string& id : {std::string("Default"), std::string(" default"), std::string("local"), upper,
                               "{" + std::string(kWsA) + "}", std::string(kWsB), std::string(" ") + kWsA}) {
    EXPECT_EQ(access(id).error(), "workspace_access_denied") << id;
  }
  for (const char* refused_state : {"retiring", "retired", "rejoining", "unknown"}) {
    catalog(kWsA, refused_state, 4);
    EXPECT_EQ(access(kWsA).error(), "workspace_access_denied") << refused_state;
  }
  // Restores the usable row, so that the missing account is the one reason left for the refusal
  // that follows.
  catalog(kWsA, "accessible", 4);
  bind(std::nullopt, local_file);
  EXPECT_EQ(access(kWsA).error(), "workspace_access_denied") << "no account is bound";
  EXPECT_EQ(access("default").value(), 0);
}

// Passing takes two things: the entity's row must name the expected workspace, and that workspace
// must itself be accessible.
TEST_F(WorkspaceAccessGuards, EntitiesMustLieInTheExpectedAccessibleWorkspace) {
  catalog(kWsA, "accessible");
  catalog(kWsB, "accessible");
  exec_sql(conn, std::string("INSERT INTO tasks(id, user_id, workspace_id, title, created_at, updated_at) VALUES "
                             "('t1', 'local', '") + kWsA + "', 'T', 1, 1), ('t2', 'other', '" + kWsA + "', 'T', 1, 1)");
  exec_sql(conn, std::string("INSERT INTO note_sections(id, workspace_id, name, created_at, updated_at) VALUES "
                             "('s1', '") + kWsA + "', 'S', 1, 1)");
  // SQLite does not turn a blob into text when storing it in a text column, so this id has the
  // right bytes but the wrong type.
  exec_sql(conn, "INSERT INTO templates(id, user_id, workspace_id, name, title_format, body_md, created_at, updated_at) "
                 "VALUES ('tpl', 'local', x'64656661756c74', 'N', 'F', 'B', 1, 1)");
  // Locked once for the whole test. The guards receive the locked value and do not lock it
  // themselves.
  auto lifecycle = state.lifecycle->lock();
  auto& lc = **lifecycle;
  EXPECT_TRUE(require_entity_in_workspace(conn, lc, kWsA, kTaskWorkspaceQuery, "t1"));
  struct Case {
    std::string workspace, query, id;
  };
  // These five causes, the failing query included, end in the same code, so a caller cannot tell a
  // missing row from one that belongs elsewhere.
  const Case refused[] = {
      {kWsB, std::string(kTaskWorkspaceQuery), "t1"},       // another workspace, both accessible
      {kWsA, std::string(kTaskWorkspaceQuery), "t2"},       // another owner
      {kWsA, std::string(kTaskWorkspaceQuery), "missing"},  // no such row
      {"default", std::string(kTemplateWorkspaceQuery), "tpl"},  // "default", but stored as a blob
      {kWsA, "SELECT nope FROM tasks WHERE user_id = ?1 AND id = ?2", "t1"},  // failing query
  };
  for (const auto& c : refused) {
    EXPECT_EQ(require_entity_in_workspace(conn, lc, c.workspace, c.query, c.id).error(), "workspace_access_denied")
        << c.workspace << " " << c.id;
  }
  EXPECT_TRUE(require_note_section_in_workspace(conn, lc, kWsA, "s1"));
  EXPECT_EQ(require_note_section_in_workspace(conn, lc, kWsB, "s1").error(), "workspace_access_denied");
  EXPECT_EQ(require_notification_in_workspace(conn, lc, kWsA, "n-missing").error(), "workspace_access_denied");
  // The row is right but its workspace has left the catalogue's usable set.
  exec_sql(conn, std::string("UPDATE workspace_server_catalog SET access_state = 'retired' WHERE workspace_id = '") +
                     kWsA + "'");
  // The same call passed at the start of the test, and the task row has not changed. Access is
  // therefore looked up on each call and not remembered.
  EXPECT_EQ(require_entity_in_workspace(conn, lc, kWsA, kTaskWorkspaceQuery, "t1").error(), "workspace_access_denied");
}

TEST_F(WorkspaceAccessGuards, OpeningResolvesTheWorkspaceAndHoldsTheLock) {
  catalog(kWsA, "retired");
  struct Case {
    std::optional<std::string> given;
    std::string resolved_or_error;
  };
  // No id and a blank id both mean the default workspace, and surrounding spaces are trimmed. Case
  // is not folded, so " DEFAULT " is denied, and the retired workspace is denied in spite of its
  // valid id.
  const Case cases[] = {{std::nullopt, "default"},
                        {" default ", "default"},
                        {"   ", "default"},
                        {" DEFAULT ", "workspace_access_denied"},
                        {std::string(kWsA), "workspace_access_denied"}};
  for (const auto& c : cases) {
    // The guard is destroyed at the end of each pass, which frees the lifecycle lock for the next
    // opening.
    auto guard = open_workspace_connection(state, c.given);
    EXPECT_EQ(guard ? guard->workspace_id() : guard.error(), c.resolved_or_error) << c.given.value_or("<none>");
  }
  {
    auto guard = open_workspace_connection(state, std::nullopt);
    ASSERT_TRUE(guard);
    EXPECT_FALSE(state.lifecycle->try_lock().has_value()) << "the guard holds the lifecycle lock";
  }
  EXPECT_TRUE(state.lifecycle->try_lock().has_value()) << "dropping the guard releases it";

  // Each of the two locks is poisoned in turn, and both give the same error.
  testing::poison(*state.active_path);
  EXPECT_EQ(open_workspace_connection(state, std::nullopt).error(), "workspace_access_lock_failed");
  // Cleared before the other lock is poisoned, so the second failure can come from the lifecycle
  // lock alone.
  state.active_path->clear_poison();
  testing::poison(*state.lifecycle);
  EXPECT_EQ(open_workspace_connection(state, std::nullopt).error(), "workspace_access_lock_failed");
}

TEST_F(WorkspaceAccessGuards, AGuardUnwoundByAFailurePoisonsTheLock) {
  try {
    auto guard = open_workspace_connection(state, std::nullopt);
    ASSERT_TRUE(guard);
    // Thrown while the guard is alive, so its destructor runs during unwinding. That marks the
    // lock as poisoned, and later openings are refused because the failed work may have left the
    // protected state half changed.
    throw std::runtime_error("command failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(open_workspace_connection(state, std::nullopt).error(), "workspace_access_lock_failed");
}

// Exercises the three results of a scoped commit: true when committed, false when the scope has
// gone stale, and an error when the commit could not be carried out.
class WorkspaceAccessScopedCommit : public testing::BoundWorkspaceTest {
 protected:
  // Writes one row in a transaction and commits it through the scope check.
  Result<bool> write_and_commit(const state::NativeWorkspaceScopeToken& token, db::Connection& c) {
    auto lifecycle = state.lifecycle->lock();
    auto tx = db::Transaction::begin(c).value();
    exec_sql(c, "INSERT INTO settings(key, value) VALUES ('probe', 'x')");
    // The transaction is moved into the call, which must finish it whatever the result. The caller
    // has nothing left to roll back.
    return commit_if_scope_current(runtime, state, **lifecycle, token, std::move(tx), "my_failure_code");
  }
  std::int64_t probes() { return query_int(conn, "SELECT COUNT(*) FROM settings WHERE key = 'probe'"); }
};

// A stale scope is an ordinary false and not an error, and the row written in the transaction must
// be gone afterwards.
TEST_F(WorkspaceAccessScopedCommit, CommitsOnlyWhileTheScopeHolds) {
  const auto token = scope();
  bump_auth_session_generation(runtime);
  EXPECT_EQ(write_and_commit(token, conn), false) << "signed in again since the capture";
  EXPECT_EQ(probes(), 0);
  EXPECT_FALSE(conn.in_transaction());

  const auto fresh = scope();
  // Selects another database and then goes back to the same account and file. User and path match
  // the token again, so it is the record of the selections in between that makes it stale.
  bind(std::nullopt, local_file);
  bind("u1", user_file);
  EXPECT_EQ(write_and_commit(fresh, conn), false) << "another database was selected in between";
  EXPECT_EQ(probes(), 0);

  // A scope captured now commits on the same connection, so the refusals above left it usable.
  EXPECT_EQ(write_and_commit(scope(), conn), true);
  EXPECT_EQ(probes(), 1);
}

TEST_F(WorkspaceAccessScopedCommit, AFailedCommitGivesTheCallersCodeAndRollsBack) {
  // The foreign key is deferred, so SQLite accepts a child without a parent and checks it at
  // COMMIT. That is a way to make the commit itself fail after the writes have succeeded.
  exec_sql(conn, "CREATE TEMP TABLE parent(id INTEGER PRIMARY KEY);"
                 "CREATE TEMP TABLE child(pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
  {
    const auto token = scope();
    auto lifecycle = state.lifecycle->lock();
    auto tx = db::Transaction::begin(conn).value();
    // No parent with id 7 exists. Both inserts pass and the violation surfaces at the commit.
    exec_sql(conn, "INSERT INTO settings(key, value) VALUES ('probe', 'x'); INSERT INTO child VALUES (7);");
    EXPECT_EQ(commit_if_scope_current(runtime, state, **lifecycle, token, std::move(tx), "my_failure_code").error(),
              "my_failure_code");
  }
  // SQLite keeps the transaction open when a commit fails on a deferred key, so a false here shows
  // that an explicit rollback took place.
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(probes(), 0);

  // A poisoned commit guard is reported with the caller's code too, and not as a stale scope.
  testing::poison(runtime.auth_commit_guard);
  EXPECT_EQ(write_and_commit(scope(), conn).error(), "my_failure_code");
  EXPECT_EQ(probes(), 0);
}

// The stale shape has no value key. The applied shape has one even when there is nothing to
// return, in which case it is null.
TEST(WorkspaceAccessScopedOutcome, WritesTheTwoShapes) {
  using Outcome = ScopedOutcome<state::NativeToolDatabaseBinding>;
  EXPECT_EQ(json::to_text(Outcome::stale()).value(), R"({"outcome":"staleScope"})");
  EXPECT_EQ(json::to_text(Outcome::applied({"ab", 1, 2})).value(),
            R"({"outcome":"applied","value":{"pathFingerprint":"ab","fileGeneration":1,"selectionEpoch":2}})");
  EXPECT_EQ(json::to_text(ScopedOutcome<Unit>::applied({})).value(), R"({"outcome":"applied","value":null})");
}

TEST(WorkspaceAccessRecords, ReadingRulesOfTheScopeRecords) {
  // Returns the token written out again or the error text, so one expected string covers both
  // outcomes.
  auto read_operation = [](const char* text) {
    const auto r = json::from_value<state::NativeWorkspaceOperationToken>(nlohmann::json::parse(text));
    return r ? json::to_text(*r).value() : r.error();
  };
  auto read_grant = [](const char* text) {
    const auto r = json::from_value<state::WorkspaceRejoinGrant>(nlohmann::json::parse(text));
    return r ? std::string("ok") : r.error();
  };
  struct Case {
    const char* input;
    std::string expected;
  };
  // Optional fields may be absent or null in an object, but the array form needs all five places,
  // so four elements fail. On writing, an empty scope stays as null while the other two optional
  // fields are left out. The transition generation is signed and may be -1, whereas the
  // generations inside scope and binding are unsigned and refuse both -1 and 1.0.
  const Case operation_cases[] = {
      {R"({"workspaceId":"x","transitionGeneration":-1})", R"({"scope":null,"workspaceId":"x","transitionGeneration":-1})"},
      {R"({"scope":null,"workspaceId":"x","transitionGeneration":1,"authSessionGeneration":null})",
       R"({"scope":null,"workspaceId":"x","transitionGeneration":1})"},
      {R"([["u","f",0,1,2],"x",3,4,["f",5,6]])",
       R"({"scope":{"expectedAccountUserId":"u","expectedDbPathFingerprint":"f","expectedFileGeneration":0,)"
       R"("expectedDbSelectionEpoch":1,"expectedAuthSessionGeneration":2},"workspaceId":"x","transitionGeneration":3,)"
       R"("authSessionGeneration":4,"databaseBinding":{"pathFingerprint":"f","fileGeneration":5,"selectionEpoch":6}})"},
      {R"({"WorkspaceId":"x","transitionGeneration":1})", "missing field `workspaceId`"},
      {R"([null,"x",1,null])", "invalid length 4, expected struct NativeWorkspaceOperationToken with 5 elements"},
      {R"({"workspaceId":"x","transitionGeneration":1,"databaseBinding":{"pathFingerprint":"f","fileGeneration":1,"selectionEpoch":1.0}})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"workspaceId":"x","transitionGeneration":1,"scope":["u","f",-1,1,2]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"workspaceId":"x","transitionGeneration":1,"scope":["u","f",1,1]})",
       "invalid length 4, expected struct NativeWorkspaceScopeToken with 5 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct NativeWorkspaceOperationToken"},
  };
  for (const auto& c : operation_cases) EXPECT_EQ(read_operation(c.input), c.expected) << c.input;
  // A grant must have a scope, so null is refused here though an operation token accepts it. Its
  // array form has four places, and a fifth element is an error.
  const Case grant_cases[] = {
      {R"([["u","f",0,1,2],"x",1,2])", "ok"},
      {R"([["u","f",0,1,2],"x",1,2,5])", "invalid length 5, expected fewer elements in array"},
      {R"({"scope":null,"workspaceId":"x","retirementCycle":1,"transitionGeneration":1})",
       "invalid type: null, expected struct NativeWorkspaceScopeToken"},
  };
  for (const auto& c : grant_cases) EXPECT_EQ(read_grant(c.input), c.expected) << c.input;
}

// Tokens are captured under one guard and checked under a later one, as happens when work runs
// without holding the lock in between.
class WorkspaceAccessOperationToken : public testing::BoundWorkspaceTest {
 protected:
  Result<state::NativeWorkspaceOperationToken> capture(std::optional<std::string> id, bool bound = false) {
    // TRY hands an opening error straight back to the caller. Otherwise the guard lives until the
    // return, so the token is captured under the lock and then outlives it.
    auto guard = TRY(open_workspace_connection(state, id));
    return bound ? capture_bound_operation_token(state, guard.connection(), guard.lifecycle(), guard.workspace_id())
                 : capture_operation_token(state, guard.connection(), guard.lifecycle(), guard.workspace_id());
  }
  bool current(const state::NativeWorkspaceOperationToken& token) {
    // Opened on the default workspace, not on the token's own, so the check still runs after the
    // token's workspace has become inaccessible. A failed opening counts as not current.
    auto guard = open_workspace_connection(state, "default");
    return guard && operation_token_is_current(state, guard->connection(), guard->lifecycle(), token);
  }
};

// An unbound default token carries neither scope nor binding. A server token records the account,
// the sign-in generation and the catalogue's generation, and is compared with them later.
TEST_F(WorkspaceAccessOperationToken, DefaultHasNoScopeAndServerWorkspacesFollowTheCatalogue) {
  const auto plain_default = capture(std::nullopt).value();
  EXPECT_EQ(json::to_text(plain_default).value(), R"({"scope":null,"workspaceId":"default","transitionGeneration":0})");
  EXPECT_EQ(capture("Default").error(), "workspace_access_denied");
  EXPECT_EQ(capture("0B7F5C2E-1D2A-4F3E-9A8B-7C6D5E4F3A2B").error(), "workspace_access_denied");

  catalog(kWsA, "accessible", 3);
  const auto token = capture(kWsA).value();
  ASSERT_TRUE(token.scope);
  EXPECT_EQ(token.scope->expected_account_user_id, "u1");
  EXPECT_EQ(token.scope->expected_auth_session_generation, 0u);
  EXPECT_EQ(token.transition_generation, 3);
  EXPECT_TRUE(current(token));

  auto without_scope = token;
  // A server workspace token needs its scope, so a token stripped of it is refused, not treated
  // like a default one.
  without_scope.scope.reset();
  EXPECT_FALSE(current(without_scope));
  auto capital = plain_default;
  // Just the exact id "default" has the exemption from a scope. Changing its case makes the token
  // stale.
  capital.workspace_id = "Default";
  EXPECT_FALSE(current(capital));

  // Retired and back again at a new generation: the old token stays stale.
  catalog(kWsA, "accessible", 4);
  EXPECT_FALSE(current(token));

  // A bound capture also records which database was selected, and this is what lets a default
  // token go stale once another file is bound.
  const auto bound_default = capture(std::nullopt, true).value();
  ASSERT_TRUE(bound_default.database_binding);
  EXPECT_TRUE(current(bound_default));
  bind(std::nullopt, local_file);
  EXPECT_FALSE(current(bound_default)) << "another database was selected";
  EXPECT_TRUE(current(plain_default)) << "an unbound default token never goes stale";
}

// Three checks of rising strictness: the token alone, the token with an exact workspace id, and
// that plus the current sign-in generation.
TEST_F(WorkspaceAccessOperationToken, WorkspaceVariantsCompareIdsExactly) {
  catalog(kWsA, "accessible");
  // Capturing opens and drops a guard of its own, so it has to come before the guard below takes
  // the lifecycle lock for the rest of the test.
  auto token = capture(kWsA).value();
  auto guard = open_workspace_connection(state, kWsA).value();
  auto& c = guard.connection();
  auto& lc = guard.lifecycle();
  EXPECT_TRUE(operation_token_matches_workspace(state, c, lc, token, kWsA));
  // This is the same UUID in upper case. Ids are compared as text here, not as parsed values.
  EXPECT_FALSE(operation_token_matches_workspace(state, c, lc, token, "0B7F5C2E-1D2A-4F3E-9A8B-7C6D5E4F3A2B"));
  EXPECT_FALSE(operation_token_is_current_for_workspace(runtime, state, c, lc, token, kWsA))
      << "a captured token carries no auth session generation";
  // Filled in by hand from the runtime's counter, which the capture routine is not given.
  token.auth_session_generation = runtime.auth_session_generation.load();
  EXPECT_TRUE(operation_token_is_current_for_workspace(runtime, state, c, lc, token, kWsA));
  // A new sign-in makes the strict variant fail. The plain check takes no runtime argument and so
  // cannot see the change, which is why it still passes at the end.
  bump_auth_session_generation(runtime);
  EXPECT_FALSE(operation_token_is_current_for_workspace(runtime, state, c, lc, token, kWsA));
  EXPECT_TRUE(operation_token_is_current(state, c, lc, token));
}

}  // namespace
}  // namespace tovemar::workspace_access
