// The Gmail mail commands.
#include "features/communications/mail_commands.h"

#include <algorithm>
#include <iostream>
#include <limits>

#include <nlohmann/json.hpp>

#include "features/communications/gmail.h"
#include "features/communications/google_http.h"
#include "features/communications/sync_state.h"
#include "features/communications/token_lease.h"
#include "db/active_database.h"
#include "json/json.h"
#include "session/token_commands.h"
#include "util/text.h"
#include "util/time.h"
#include "workspace_access/operation_token.h"

namespace tovemar::communications {

// Carries out each mail command against the local mirror and Gmail. A command first refuses the
// local user, then opens its own connection through CommandDatabase, and except for the detail
// lookup picks the Google account. Reads come from the mirror. Commands that change or send mail
// lease a token, post to Gmail and map the answer to an error key, with 401 handled apart from
// other statuses. Archive and delete drop the stored row only once Gmail has agreed, while mark
// read changes the row first. Sending and replying share compose_checks and send_message.
TOVEMAR_RECORD_DEFINE(CommunicationsEmailListInput)
TOVEMAR_RECORD_DEFINE(CommunicationsEmailDetailInput)
TOVEMAR_RECORD_DEFINE(CommunicationsEmailMarkReadInput)
TOVEMAR_RECORD_DEFINE(CommunicationsEmailArchiveInput)
TOVEMAR_RECORD_DEFINE(CommunicationsEmailDeleteInput)
TOVEMAR_RECORD_DEFINE(CommunicationsEmailSendInput)
TOVEMAR_RECORD_DEFINE(CommunicationsEmailReplyInput)

namespace {

constexpr std::string_view kSendPath = "/gmail/v1/users/me/messages/send";
// Matching on the account as well as the row id makes a row that belongs to another account count
// as not found.
constexpr std::string_view kMessageRow =
    "SELECT provider_message_id, unread FROM provider_email_items WHERE id=?1 AND provider_account_id=?2 LIMIT 1";
// This update names the row id only, so it must follow stored_message, which has already matched
// the id to the account. Here ?2 is a time, whereas in the delete statement ?2 is the account id.
constexpr std::string_view kMarkRowRead = "UPDATE provider_email_items SET unread=0, updated_at=?2 WHERE id=?1";
constexpr std::string_view kDeleteRow = "DELETE FROM provider_email_items WHERE id=?1 AND provider_account_id=?2";
constexpr std::string_view kReplyContext =
    "SELECT reply_context_json FROM provider_email_items WHERE id=?1 AND provider_account_id=?2 LIMIT 1";

// The connection of one blocking command with the operation token that
// proves, each time the lifecycle lock is taken again, that its file is
// still the active one.
class CommandDatabase {
 public:
  // The lock is taken first and held until return, so the connection and the token are made under
  // one hold and describe the same file. The object lives on the heap, so handing the pointer on
  // never moves conn_ or db_.
  static Result<std::unique_ptr<CommandDatabase>> open(db::DatabaseState& state) {
    auto lifecycle = state.lifecycle->lock();
    if (!lifecycle) return fail(db::database_file_lifecycle_lock_error(std::move(lifecycle).error()));
    auto conn = TRY(db::open_active_database(state));
    // Must run while the lock is still held: a token captured after its release could describe a
    // different file than the one conn opened.
    auto token = TRY(workspace_access::capture_bound_operation_token(state, conn, **lifecycle, "default"));
    return std::unique_ptr<CommandDatabase>(new CommandDatabase(state, std::move(conn), std::move(token)));
  }
  const MailDatabase& db() const { return db_; }
  // Runs a step that yields a value under the relocking of MailDatabase::with, which itself passes
  // only a Status. The step's own result, success or failure, travels in out, so the callback
  // reports success even when the step failed.
  template <class T>
  Result<T> read(const std::function<Result<T>(db::Connection&)>& step) const {
    std::optional<Result<T>> out;
    auto ran = db_.with([&](db::Connection& conn) -> Status {
      out = step(conn);
      return {};
    });
    // An error here comes from with itself. After this check out is taken to be filled, so with
    // must have run the step whenever it reports success.
    if (!ran) return fail(ran.error());
    return std::move(*out);
  }

 private:
  CommandDatabase(db::DatabaseState& state, db::Connection conn, state::NativeWorkspaceOperationToken token)
      : conn_(std::move(conn)), db_{state, conn_, relocking_row_writes(state, conn_, std::move(token))} {}
  // Must stay declared before db_: members are initialized in declaration order, and db_ is built
  // from conn_.
  db::Connection conn_;
  MailDatabase db_;
};

// Steps 1 to 3 of every command: signed in, the database, the account.
struct Opening {
  // Owns the connection for the whole command; the account beside it is a separate record and
  // needs no open statement.
  std::unique_ptr<CommandDatabase> db;
  // The account as read at the opening. Later steps use this record without reading it again, so a
  // change made meanwhile is not seen by the command.
  ConnectedProviderAccountRecord account;
};

// The user id "local" stands for nobody signed in and is refused before a lock is taken or a file
// opened.
Result<std::unique_ptr<CommandDatabase>> open_signed_in(db::DatabaseState& state) {
  if (session::current_user_id(state) == "local") return fail(std::string(kSignInRequired));
  return CommandDatabase::open(state);
}

// Pass needs_write as true to refuse an account without the write capability before any row is
// read. Send and reply pass false because compose_checks tests the capability itself, after the
// mailbox comparison, so a changed mailbox is reported first.
Result<Opening> open_with_account(db::DatabaseState& state, bool needs_write) {
  auto db = TRY(open_signed_in(state));
  auto account = TRY(db->read<ConnectedProviderAccountRecord>(require_google_account));
  if (needs_write && !account.capabilities.email_write) return fail(std::string(kReconnectForWrites));
  return Opening{std::move(db), std::move(account)};
}

// What a command needs from the row before it calls Gmail: the id for the message URL, and the
// flag that lets mark read stop early.
struct StoredMessage {
  std::string provider_message_id;
  bool unread = false;
};

// The row of that id and account; `missing_key` when there is none, the key,
// ":" and the database's text when the read fails.
Result<StoredMessage> stored_message(const CommandDatabase& db, const ConnectedProviderAccountRecord& account,
                                     const std::string& email_id, std::string_view missing_key) {
  // Everything is copied into StoredMessage inside the step, so neither the statement nor the
  // connection is in use when the Gmail request follows.
  return db.read<StoredMessage>([&](db::Connection& conn) -> Result<StoredMessage> {
    const std::string detail = std::string(missing_key) + ":";
    auto stmt = conn.prepare(kMessageRow);
    if (!stmt) return fail(detail + stmt.error().message);
    if (auto b = stmt->bind_all(email_id, account.id); !b) return fail(detail + b.error().message);
    const auto row = stmt->step();
    if (!row) return fail(detail + row.error().message);
    // No row gives the bare key, without the colon and database text, so the two kinds of failure
    // stay distinguishable.
    if (!*row) return fail(std::string(missing_key));
    auto id = stmt->get_text(0);
    if (!id) return fail(detail + id.error().message);
    // Any nonzero number in the column counts as unread.
    return StoredMessage{*id, stmt->column_i64(1) != 0};
  });
}

// Runs one write with two bound values; b is generic because mark read binds a time and delete
// binds an account id. The number of changed rows is not examined, so a row that has meanwhile
// disappeared still counts as success.
Status run_row_statement(const CommandDatabase& db, std::string_view sql, std::string_view failed_key,
                         const std::string& a, const auto& b) {
  return db.db().with([&](db::Connection& conn) -> Status {
    const std::string detail = std::string(failed_key) + ":";
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail(detail + stmt.error().message);
    if (auto bound = stmt->bind_all(a, b); !bound) return fail(detail + bound.error().message);
    if (auto ran = stmt->run(); !ran) return fail(detail + ran.error().message);
    return {};
  });
}

// One client and one leased token, kept together so that several requests of a command, such as
// trash and then modify, use the same lease.
struct GmailAccess {
  GoogleHttpClient client;
  std::string token;
};

// Leases the token before building the client, so a refused lease ends the command without an HTTP
// client. The same modify purpose is used for sending as well as for label changes.
Result<GmailAccess> gmail_access(const CommandDatabase& db, const ConnectedProviderAccountRecord& account) {
  auto token = TRY(lease_broker_token(db.db().state, db.db().conn, account, BrokerLeasePurpose::GmailModify,
                                      db.db().lease_options()));
  auto client = TRY(build_google_http_client());
  return GmailAccess{client, std::move(token)};
}

// The error side means that no HTTP response was obtained. An answer such as 401 or 404 arrives as
// a normal response, so callers must test the status after testing the result.
tovemar::Expected<net::HttpResponse, net::HttpError> post_json(const GmailAccess& access, std::string url,
                                                           const nlohmann::json& body) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Authorization", "Bearer " + access.token}, {"Content-Type", "application/json"}};
  request.body = body.dump();
  return access.client.send(std::move(request));
}

// Accepts the whole 2xx range: 204 passes, 304 and 404 do not.
bool success(const net::HttpResponse& response) { return response.status >= 200 && response.status <= 299; }

// A clock set before 1970 would give a negative time; it is stored as 0 instead.
std::int64_t wall_now() { return std::max<std::int64_t>(time::now_millis(), 0); }

// The cursor: an unsigned decimal offset with an optional "+"; anything
// else is 0.
std::int64_t read_offset(const std::optional<std::string>& cursor) {
  // No cursor means the first page. Bad text is also read as 0 rather than reported, so a damaged
  // cursor shows the first page again.
  if (!cursor) return 0;
  std::string_view s = text::trim(*cursor);
  // One sign is removed at most: "+40" gives 40, while "++40" meets the second sign in the loop
  // and gives 0.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return 0;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a next digit 5 still fits and gives the largest 64-bit
    // value, while 6 lowers the bound to 1844674407370955160 and the result is 0.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  // Offsets are bound as signed 64-bit numbers: larger ones read past every row.
  return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(value);
}

// The token for the folder's next Gmail page. A folder without sync state and one whose state
// holds no token both give an empty optional; only a failed read is an error.
Result<std::optional<std::string>> stored_page_token(const CommandDatabase& db,
                                                     const ConnectedProviderAccountRecord& account,
                                                     const std::string& folder) {
  return db.read<std::optional<std::string>>([&](db::Connection& conn) -> Result<std::optional<std::string>> {
    const auto state = TRY(read_provider_sync_state(conn, account.id, kScopeEmailFolder, folder));
    return state ? state->next_cursor : std::nullopt;
  });
}

// Counts the rows stored here, not the messages Gmail holds, so the number can grow after a sync.
Result<std::int64_t> folder_count(const CommandDatabase& db, const ConnectedProviderAccountRecord& account,
                                  const std::string& folder) {
  return db.read<std::int64_t>(
      [&](db::Connection& conn) { return count_folder_email_items(conn, account, folder); });
}

// Sends the message and stores Gmail's copy in "sent"; the copy is best
// effort once Gmail accepted.
Status send_message(const CommandDatabase& db, const ConnectedProviderAccountRecord& account,
                    const MimeMessageInput& message, const std::optional<std::string>& thread_id) {
  const auto access = TRY(gmail_access(db, account));
  nlohmann::json body = {{"raw", build_mime_message(message)}};
  // Set for replies only; a new message leaves the field out, so Gmail starts a thread for it.
  if (thread_id) body["threadId"] = *thread_id;
  const auto sent = post_json(access, gmail_api_base_url() + std::string(kSendPath), body);
  // Without a response the key depends on the transport error, so being offline can be told from
  // other failures. Nothing has been written locally at this point.
  if (!sent) return fail(offline_aware_error_key(sent.error(), kCannotSendOffline, kFailedSend));
  if (sent->status == 401) return fail(gmail_access_expired(db.db(), account));
  if (!success(*sent)) return fail(std::string(kFailedSend));
  const auto answer = json::parse(sent->body);
  if (!answer) return fail(std::string(kFailedSend));
  // On a JSON value that is not an object find returns end() instead of throwing, which is why the
  // object test may come after it.
  const auto id = answer->get().find("id");
  if (answer->get().is_object() && id != answer->get().end() && id->is_string()) {
    net::HttpRequest request;
    // The answer to the send is used for its id alone, so the message is fetched again in full to
    // have its content for the mirror.
    request.url = gmail_message_url(id->get<std::string>()) + "?format=full";
    request.headers = {{"Authorization", "Bearer " + access.token}};
    const auto copy = access.client.send(std::move(request));
    // From here on no failure reaches the caller: reporting one would invite a second send of a
    // message Gmail already has.
    if (copy && success(*copy)) {
      if (auto message_value = json::parse(copy->body)) {
        // Gmail has the message, so the send succeeded: a copy that is not
        // stored here comes with the next sync of "sent".
        (void)db.db().with([&](db::Connection& conn) { return store_gmail_message(conn, account, "sent", *message_value); });
      }
    }
  }
  return {};
}

// The mailbox the interface shows, the write capability, the recipients: a
// valid one in to, and none anywhere that would have to be left out or
// split (the user would believe it reached someone it did not, or it would
// reach someone the user did not see). Every path that sends mail passes
// here.
Status compose_checks(const ConnectedProviderAccountRecord& account,
                      const std::optional<std::string>& expected_account_id,
                      const std::vector<CommunicationsEmailRecipientInput>& to,
                      const std::vector<CommunicationsEmailRecipientInput>& cc,
                      const std::vector<CommunicationsEmailRecipientInput>& bcc) {
  // Compared only when the caller named a mailbox. This comes first, so nothing else about the
  // message is judged against the wrong account.
  if (expected_account_id && *expected_account_id != account.id) return fail(std::string(kMailboxChanged));
  if (!account.capabilities.email_write) return fail(std::string(kReconnectForWrites));
  // One refused recipient in any of the three lists stops the whole message; nobody is dropped
  // quietly.
  for (const auto* list : {&to, &cc, &bcc}) {
    if (std::ranges::any_of(*list, recipient_is_refused)) return fail(std::string(kFailedSend));
  }
  // A message addressed only through cc or bcc is refused too, because only the addresses in to
  // are counted.
  if (collect_recipient_addresses(to).empty()) return fail(std::string(kFailedSend));
  return {};
}

}  // namespace

Result<ConnectedProviderAccountRecord> require_google_account(db::Connection& conn) {
  // Takes the first account in the order the list function returns, so that order decides which
  // mailbox the commands work on.
  auto accounts = TRY(list_connected_provider_accounts(conn, kProviderGoogle));
  if (accounts.empty()) return fail(std::string(kNoConnectedAccount));
  return std::move(accounts.front());
}

// Serves a page from stored rows and contacts Gmail only when the folder is empty, stale or read
// past its stored end. Cursors given to the caller are row offsets; Gmail's own page token stays
// in the sync state.
Result<CommunicationsEmailListPage> communications_email_list(db::DatabaseState& state,
                                                              const CommunicationsEmailListInput& input) {
  auto [db, account] = TRY(open_with_account(state, false));
  const std::string folder = normalize_email_folder(input.folder);
  // A missing limit gives 20; 0 becomes 1 and 500 becomes 100.
  const std::int64_t limit = input.limit ? std::clamp<std::int64_t>(*input.limit, 1, 100) : 20;
  const std::int64_t offset = read_offset(input.cursor);
  std::int64_t count = TRY(folder_count(*db, account, folder));
  const auto page_token = TRY(stored_page_token(*db, account, folder));

  // Only the first page may refresh. Deeper pages keep working on the rows already stored, so
  // scrolling does not restart the sync.
  bool refresh = false;
  if (offset == 0 && count == 0) {
    refresh = true;
  } else if (offset == 0) {
    refresh = TRY(db->read<bool>([&](db::Connection& conn) {
      return sync_state_needs_refresh(conn, account.id, kScopeEmailFolder, folder);
    }));
  }
  if (refresh) {
    const auto synced = sync_gmail_folder(db->db(), account, folder, std::nullopt, true);
    // With rows already stored, a failed refresh is passed over and the older rows are shown. Only
    // an empty folder turns it into an error.
    if (!synced && count == 0) return fail(synced.error());
    // The sync may have added or removed rows, and the earlier count would make the has_more
    // decision below wrong.
    count = TRY(folder_count(*db, account, folder));
  } else if (offset >= count && page_token) {
    // The caller has used up the stored rows: with 40 rows, offset 40 and a token, Gmail's next
    // page is fetched and the same offset then reads the new rows.
    const auto synced = sync_gmail_folder(db->db(), account, folder, page_token, false);
    count = TRY(folder_count(*db, account, folder));
    // As for a refresh: a fetch that fails is answered when it leaves no
    // stored row to show, instead of an empty page that claims more.
    if (!synced && offset >= count) return fail(synced.error());
  }
  CommunicationsEmailListPage page;
  page.items = TRY(db->read<std::vector<CommunicationsEmailItemRecord>>(
      [&](db::Connection& conn) { return read_email_items(conn, account, folder, offset, limit); }));
  // Read again because a sync may have replaced or cleared the token that was read before it.
  const auto latest_token = TRY(stored_page_token(*db, account, folder));
  const auto size = static_cast<std::int64_t>(page.items.size());
  // The offset can be the largest signed value, and adding to it would be undefined behaviour, so
  // the sum stops at that maximum.
  const std::int64_t end = offset > std::numeric_limits<std::int64_t>::max() - size
                               ? std::numeric_limits<std::int64_t>::max()
                               : offset + size;
  // More exists if stored rows remain or Gmail has another page. With offset 20, 20 items and a
  // count of 45, end is 40 and the cursor "40"; at offset 40 with 5 items, end equals 45 and only
  // a token keeps has_more true.
  if (end < count || latest_token) {
    page.next_cursor = std::to_string(end);
    page.has_more = true;
  }
  return page;
}

Result<CommunicationsEmailDetailRecord> communications_email_detail_get(db::DatabaseState& state,
                                                                        const CommunicationsEmailDetailInput& input) {
  // No account is looked up: the detail is read by row id and in the interface language, with no
  // token leased.
  auto db = TRY(open_signed_in(state));
  auto detail = TRY(db->read<std::optional<CommunicationsEmailDetailRecord>>(
      [&](db::Connection& conn) { return read_email_detail(conn, input.email_id, ui_locale_or_default(conn)); }));
  // The read distinguishes a missing message from a database error; the missing one gets the plain
  // load key here.
  if (!detail) return fail(std::string(kFailedLoadEmails));
  return std::move(*detail);
}

Status communications_email_mark_read(db::DatabaseState& state, const CommunicationsEmailMarkReadInput& input) {
  auto [db, account] = TRY(open_with_account(state, false));
  const auto row = TRY(stored_message(*db, account, input.email_id, kFailedLoadEmails));
  // Already read here, so neither a token lease nor a request is spent.
  if (!row.unread) return {};
  // Written before the lease and the request, so the message shows as read even if Gmail cannot be
  // reached; the caller still gets the error.
  TRY_VOID(run_row_statement(*db, kMarkRowRead, kFailedLoadEmails, input.email_id, wall_now()));
  const auto access = TRY(gmail_access(*db, account));
  const auto answer = post_json(access, gmail_message_url(row.provider_message_id) + "/modify",
                                {{"removeLabelIds", {"UNREAD"}}});
  if (!answer) return fail(std::string(kFailedLoadEmails));
  if (answer->status == 401) return fail(gmail_access_expired(db->db(), account));
  if (!success(*answer)) return fail(std::string(kFailedLoadEmails));
  return {};
}

Status communications_email_archive(db::DatabaseState& state, const CommunicationsEmailArchiveInput& input) {
  auto [db, account] = TRY(open_with_account(state, true));
  const auto row = TRY(stored_message(*db, account, input.email_id, kFailedArchive));
  const auto access = TRY(gmail_access(*db, account));
  // Archiving in Gmail means taking off the INBOX label; the message itself stays in the mailbox.
  const auto answer = post_json(access, gmail_message_url(row.provider_message_id) + "/modify",
                                {{"removeLabelIds", {"INBOX"}}});
  if (!answer) return fail(offline_aware_error_key(answer.error(), kCannotArchiveOffline, kFailedArchive));
  if (answer->status == 401) return fail(gmail_access_expired(db->db(), account));
  if (!success(*answer)) return fail(std::string(kFailedArchive));
  // Comes after Gmail's success, so after a failed request the row is still there and the command
  // can be repeated.
  TRY_VOID(run_row_statement(*db, kDeleteRow, kFailedArchive, input.email_id, account.id));
  return db->db().with([&](db::Connection& conn) {
    return record_account_sync_success(conn, account.id, wall_now(), std::nullopt);
  });
}

// Tries Gmail's trash call, then falls back to changing labels, and removes the row when either
// worked or the message is gone. For example, trash 403 followed by modify 200 removes the row;
// trash 500 followed by modify 500 keeps it and fails.
Status communications_email_delete(db::DatabaseState& state, const CommunicationsEmailDeleteInput& input) {
  auto [db, account] = TRY(open_with_account(state, true));
  const auto row = TRY(stored_message(*db, account, input.email_id, kFailedDelete));
  const auto access = TRY(gmail_access(*db, account));
  const std::string message_url = gmail_message_url(row.provider_message_id);
  const auto trashed = post_json(access, message_url + "/trash", nlohmann::json::object());
  if (!trashed) return fail(offline_aware_error_key(trashed.error(), kCannotDeleteOffline, kFailedDelete));
  if (trashed->status == 401) return fail(gmail_access_expired(db->db(), account));
  if (!success(*trashed)) {
    // Gmail no longer knows the message, which is the state the user asked for, so only the local
    // row is left to remove.
    if (trashed->status == 404) {
      std::cerr << "[communications] gmail delete treated as success for missing message " << row.provider_message_id
                << ": status=" << trashed->status << " body=" << trashed->body << '\n';
    } else {
      // Reaches the same result through labels: into TRASH, out of INBOX, and no longer unread.
      const auto modified = post_json(access, message_url + "/modify",
                                      {{"addLabelIds", {"TRASH"}}, {"removeLabelIds", {"INBOX", "UNREAD"}}});
      if (!modified) return fail(offline_aware_error_key(modified.error(), kCannotDeleteOffline, kFailedDelete));
      if (modified->status == 401) return fail(gmail_access_expired(db->db(), account));
      if (!success(*modified) && modified->status != 404) {
        // The returned key carries no status, so both answers are logged here for diagnosis.
        std::cerr << "[communications] gmail delete failed for message " << row.provider_message_id
                  << ": trash status=" << trashed->status << " body=" << trashed->body
                  << " | modify status=" << modified->status << " body=" << modified->body << '\n';
        return fail(std::string(kFailedDelete));
      }
    }
  }
  TRY_VOID(run_row_statement(*db, kDeleteRow, kFailedDelete, input.email_id, account.id));
  return db->db().with([&](db::Connection& conn) {
    return record_account_sync_success(conn, account.id, wall_now(), std::nullopt);
  });
}

Status communications_email_send(db::DatabaseState& state, const CommunicationsEmailSendInput& input) {
  auto [db, account] = TRY(open_with_account(state, false));
  TRY_VOID(compose_checks(account, input.expected_account_id, input.to, input.cc, input.bcc));
  // The two empty values are the reply headers, and the last argument is the thread id; a new
  // message has none of them.
  return send_message(*db, account, {input.to, input.cc, input.bcc, input.subject, input.body, std::nullopt, std::nullopt},
                      std::nullopt);
}

Status communications_email_reply(db::DatabaseState& state, const CommunicationsEmailReplyInput& input) {
  auto [db, account] = TRY(open_with_account(state, false));
  TRY_VOID(compose_checks(account, input.expected_account_id, input.to, input.cc, input.bcc));
  // Keeps three outcomes apart: an error for a failed read, an empty optional for no row, and the
  // stored JSON text otherwise.
  const auto stored = TRY(db->read<std::optional<std::string>>([&](db::Connection& conn) -> Result<std::optional<std::string>> {
    auto stmt = conn.prepare(kReplyContext);
    if (!stmt) return fail(std::string(kFailedLoadEmailsDetail) + stmt.error().message);
    if (auto b = stmt->bind_all(input.email_id, account.id); !b) {
      return fail(std::string(kFailedLoadEmailsDetail) + b.error().message);
    }
    const auto row = stmt->step();
    if (!row) return fail(std::string(kFailedLoadEmailsDetail) + row.error().message);
    if (!*row) return std::optional<std::string>();
    auto text = stmt->get_text(0);
    if (!text) return fail(std::string(kFailedLoadEmailsDetail) + text.error().message);
    return std::optional(std::move(*text));
  }));
  // Used when the row is missing or its JSON cannot be read. A caller that named a mailbox is told
  // that the mailbox changed, any other that loading failed. Nothing has been sent yet.
  const auto unanswerable = [&] {
    return fail(std::string(input.expected_account_id ? kMailboxChanged : kFailedLoadEmails));
  };
  if (!stored) return unanswerable();
  auto context = json::from_text<CommunicationsEmailReplyContextRecord>(*stored);
  if (!context) return unanswerable();
  // The stored context supplies the message id and references for the MIME message and the thread
  // id for the request; recipients, subject and body come from the caller.
  return send_message(*db, account,
                      {input.to, input.cc, input.bcc, input.subject, input.body, context->internet_message_id,
                       context->references_header},
                      context->thread_id);
}

}  // namespace tovemar::communications
