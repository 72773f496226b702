// The mirrored mailbox: a 200-message folder page stored the way the mail
// store's page kind stores it (every message checked, mapped and upserted in
// one transaction, then the folder's first page read back) beside raw
// inserts of the same rows in one transaction, and the folder listing beside
// its raw SELECT, in the same run. The page side leaves out the fence and
// chain checks, which touch no database.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_guard.h"
#include "features/communications/email_items.h"
#include "features/communications/mail_store.h"
#include "features/communications/provider_accounts.h"
#include "db/connection.h"
#include "db_setup/schema.h"
#include "db/sqlite.h"
#include "json/value.h"

namespace {

// Taken from the store's own page limit, so a folder filled by the fixture fits in exactly one
// read at offset 0. The checks in the loops below compare row counts with this number and fail if
// the two drift apart.
constexpr int kMessages = static_cast<int>(tovemar::communications::kMailStorePageItems);

// Day and minute together identify n, so no two messages of the page share a time. The times do
// not rise steadily with n, because the hour wraps: n = 71 gives 2024-05-02T23:11:00Z and n = 72
// gives 2024-05-02T00:12:00Z. A newest-first listing therefore differs from insertion order.
std::string received(int n) { return fmt::format("2024-05-{:02}T{:02}:{:02}:00Z", 1 + n / 60 % 28, n / 3 % 24, n % 60); }

// A fresh database in its own temporary directory, holding one mail account, with the page's
// messages kept in memory. No message is stored here; each benchmark does that itself. Declare it
// before any connection to its file, so that the connection closes before the destructor removes
// the directory.
struct Fixture {
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovemar-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, which is why the template is a mutable string and is read
    // back as the directory's name.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    path = dir / "tovemar.sqlite3";
    if (!tovemar::db_setup::migrate_schema(path, true)) throw std::runtime_error("schema step failed");
    auto conn = tovemar::db::open_database_connection(path);
    if (!conn) throw std::runtime_error(conn.error());
    // The account has two identifiers: its row id 'm', which the raw statements below use as
    // provider_account_id of the email rows, and the provider's 'mail-1', which the messages carry
    // as accountId.
    const auto done = conn->exec(R"(
      INSERT INTO connected_provider_accounts (id, provider_kind, provider_account_id, created_at, updated_at)
      VALUES ('m', 'imap', 'mail-1', 1, 1))");
    if (!done) throw std::runtime_error(done.error().message);
    // front() needs a non-empty list, so this must follow the insert above.
    account = tovemar::communications::list_connected_provider_accounts(*conn, "imap").value().front();
    messages = nlohmann::json::array();
    for (int n = 0; n < kMessages; ++n) {
      // Ids are unique within the page, four neighbouring messages share a thread (n = 4 to 7 are
      // all t1), and every third message is seen. The raw insert below repeats these formulas by
      // hand, so change both together.
      messages.push_back({{"id", "msg" + std::to_string(n)},
                          {"folder", "inbox"},
                          {"accountId", "mail-1"},
                          {"threadId", "t" + std::to_string(n / 4)},
                          {"from", "\"Ann Example\" <ann@example.com>"},
                          {"to", "me@example.com"},
                          {"flags", {{"seen", n % 3 == 0}}},
                          {"internalDate", received(n)},
                          {"subject", "Subject " + std::to_string(n)},
                          {"snippet", "The first words of message " + std::to_string(n)},
                          {"accountRevision", 7}});
    }
  }
  ~Fixture() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::filesystem::path path;
  tovemar::communications::ConnectedProviderAccountRecord account;
  nlohmann::json messages;
};

// Only the first iteration finds the folder empty; later ones store the same message ids again, so
// a long run mostly measures the update half of the upsert. Fixture and connection are set up
// before the loop and are not timed.
void BM_MailStorePage(benchmark::State& state) {
  const Fixture f;
  auto conn = tovemar::db::open_database_connection(f.path);
  if (!conn) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    auto transaction = tovemar::db::Transaction::begin(*conn);
    if (!transaction) {
      // SkipWithError only marks the run as failed and does not leave the loop, so a break has to
      // follow it.
      state.SkipWithError("begin failed");
      break;
    }
    bool ok = true;
    for (const auto& message : f.messages) {
      // The conversion to json::Value happens inside the timed loop, so its cost counts towards
      // the page side.
      if (!tovemar::communications::store_mirrored_mail_message(*conn, f.account,
                                                                tovemar::json::Value(message), false)) {
        ok = false;
        break;
      }
    }
    // When a message was refused, the short circuit skips the commit, so a partial page is never
    // committed here.
    if (!ok || !transaction->commit()) {
      state.SkipWithError("store failed");
      break;
    }
    const auto items = tovemar::communications::read_email_items(*conn, f.account, "inbox", 0,
                                                                 tovemar::communications::kMailStorePageItems);
    if (!items || items->size() != static_cast<std::size_t>(kMessages)) {
      state.SkipWithError("read-back failed");
      break;
    }
    benchmark::DoNotOptimize(items);
  }
}
TOVEMAR_BENCHMARK(BM_MailStorePage)->Unit(benchmark::kMillisecond);

// The same rows with their mapped values at hand, inserted in one
// transaction with the store's upsert.
void BM_RawInsertMailPage(benchmark::State& state) {
  const Fixture f;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(f.path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    state.SkipWithError("open failed");
    return;
  }
  // Waits up to five seconds for a lock held elsewhere before a statement gives up with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  for (auto _ : state) {
    // IMMEDIATE takes the write lock at the start rather than at the first insert. The single
    // transaction also spares a commit for each row.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    // Compiled once per page and reused for its rows. The conflict target is the account and
    // message id pair, so from the second iteration on the rows are updated; columns missing from
    // the SET list, such as created_at and body_preview_text, keep their first values.
    sqlite3_prepare_v2(db,
                       "INSERT INTO provider_email_items(id, provider_account_id, provider_kind, provider_message_id, "
                       "provider_thread_id, folder, sender_display, sender_address, recipients_summary, subject, "
                       "snippet, body_preview_text, body_links_json, reply_context_json, received_at, unread, "
                       "has_attachments, created_at, updated_at) VALUES (?1, 'm', 'imap', ?2, ?3, 'inbox', "
                       "'Ann Example', 'ann@example.com', 'me@example.com', ?4, ?5, '', '[]', 'null', ?6, ?7, 0, 1, 1) "
                       "ON CONFLICT(provider_account_id, provider_message_id) DO UPDATE SET "
                       "provider_thread_id=excluded.provider_thread_id, folder=excluded.folder, "
                       "sender_display=excluded.sender_display, sender_address=excluded.sender_address, "
                       "recipients_summary=excluded.recipients_summary, subject=excluded.subject, "
                       "snippet=excluded.snippet, received_at=excluded.received_at, unread=excluded.unread, "
                       "updated_at=excluded.updated_at",
                       -1, &insert, nullptr);
    for (int n = 0; n < kMessages; ++n) {
      const std::string id = "msg" + std::to_string(n);
      const std::string row = "m:" + id;
      const std::string thread = "t" + std::to_string(n / 4);
      const std::string subject = "Subject " + std::to_string(n);
      const std::string snippet = "The first words of message " + std::to_string(n);
      const std::string at = received(n);
      // SQLITE_TRANSIENT makes SQLite copy the text. Bindings outlive sqlite3_reset, while these
      // strings end with each pass of the loop.
      sqlite3_bind_text(insert, 1, row.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, thread.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 4, subject.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 5, snippet.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 6, at.c_str(), -1, SQLITE_TRANSIENT);
      // The column holds unread, the reverse of the fixture's seen flag: n = 3 is seen and binds
      // 0, n = 4 binds 1.
      sqlite3_bind_int(insert, 7, n % 3 == 0 ? 0 : 1);
      sqlite3_step(insert);
      // A stepped statement must be reset before it accepts new bindings. The old values stay
      // bound, but all seven are replaced on the next pass.
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
}
TOVEMAR_BENCHMARK(BM_RawInsertMailPage)->Unit(benchmark::kMillisecond);

// The stored page every reading benchmark reads: its own, so it runs alone
// or in any order.
bool store_page_once(const Fixture& f, tovemar::db::Connection& conn) {
  // Stops at the first message the store refuses. Both callers run this before their timed loop,
  // so its cost stays out of the figures.
  for (const auto& message : f.messages) {
    if (!tovemar::communications::store_mirrored_mail_message(conn, f.account, tovemar::json::Value(message),
                                                              false)) {
      return false;
    }
  }
  return true;
}

// The folder is filled once and then only read, so every iteration does the same work. The count
// check keeps a short listing from passing as a fast one.
void BM_MailFolderListing(benchmark::State& state) {
  const Fixture f;
  auto conn = tovemar::db::open_database_connection(f.path);
  if (!conn || !store_page_once(f, *conn)) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    const auto items = tovemar::communications::read_email_items(*conn, f.account, "inbox", 0,
                                                                 tovemar::communications::kMailStorePageItems);
    if (!items || items->size() != static_cast<std::size_t>(kMessages)) {
      state.SkipWithError("listing failed");
      break;
    }
    benchmark::DoNotOptimize(items);
  }
}
TOVEMAR_BENCHMARK(BM_MailFolderListing)->Unit(benchmark::kMicrosecond);

void BM_RawSelectMailFolder(benchmark::State& state) {
  const Fixture f;
  auto conn = tovemar::db::open_database_connection(f.path);
  if (!conn || !store_page_once(f, *conn)) {
    state.SkipWithError("set-up failed");
    return;
  }
  // A second handle on the same file, beside the store's connection. It sees only committed rows,
  // so the page must be fully stored before this point.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(f.path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    // Prepared and finalized in each iteration, so compiling the SELECT is part of the measured
    // time.
    sqlite3_prepare_v2(db,
                       "SELECT id, provider_account_id, provider_kind, provider_message_id, provider_thread_id, "
                       "folder, sender_display, sender_address, subject, snippet, received_at, unread, "
                       "has_attachments FROM provider_email_items WHERE provider_account_id=?1 AND folder=?2 "
                       "ORDER BY received_at DESC, updated_at DESC LIMIT ?3 OFFSET ?4",
                       -1, &stmt, nullptr);
    // The literals live as long as the program, so SQLITE_STATIC can spare the copy.
    sqlite3_bind_text(stmt, 1, "m", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, "inbox", -1, SQLITE_STATIC);
    sqlite3_bind_int(stmt, 3, kMessages);
    sqlite3_bind_int(stmt, 4, 0);
    int rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // The 13 matches the number of columns in the SELECT and must change with it. Reading a
      // column as text makes SQLite produce the value, converting integers such as unread, instead
      // of merely stepping over the row.
      for (int c = 0; c < 13; ++c) benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
      ++rows;
    }
    sqlite3_finalize(stmt);
    // LIMIT caps the rows at kMessages, so this check can only catch a folder that returned too
    // few.
    if (rows != kMessages) {
      state.SkipWithError("select failed");
      break;
    }
  }
  // Also reached after a break from the loop. The statement is finalized by then on either path,
  // which sqlite3_close needs in order to succeed.
  sqlite3_close(db);
}
// Reported in microseconds like the listing above, so the pair can be compared directly; the two
// storing benchmarks use milliseconds.
TOVEMAR_BENCHMARK(BM_RawSelectMailFolder)->Unit(benchmark::kMicrosecond);

}  // namespace
