// Gmail folder pages and message resources into provider_email_items.
#include "features/communications/gmail.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "features/communications/email_items.h"
#include "features/communications/mime.h"
#include "features/communications/sync_state.h"
#include "json/json.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::communications {

TOVEMAR_RECORD_DEFINE(GoogleGmailListItem)
TOVEMAR_RECORD_DEFINE(GoogleGmailListResponse)

namespace {

constexpr std::string_view kMessagesPath = "/gmail/v1/users/me/messages";
// Matches the folder text exactly, so the same account's rows under other folder values stay.
constexpr std::string_view kDeleteFolder =
    "DELETE FROM provider_email_items WHERE provider_account_id=?1 AND folder=?2";
// The conflict target needs a unique index over account and message id, or SQLite refuses to
// prepare the statement. On a conflict, id and created_at are absent from the SET list and keep
// their first values, while folder is overwritten: a message already stored under another folder
// moves to this one instead of getting a second row. ?18 fills both created_at and updated_at of a
// new row.
constexpr std::string_view kUpsertGmail =
    "INSERT INTO provider_email_items(id, provider_account_id, provider_kind, provider_message_id,\n"
    "    provider_thread_id, folder, sender_display, sender_address, recipients_summary, subject, snippet,\n"
    "    body_preview_text, body_links_json, reply_context_json, received_at, unread, has_attachments,\n"
    "    created_at, updated_at)\n"
    "  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?18)\n"
    "  ON CONFLICT(provider_account_id, provider_message_id) DO UPDATE SET\n"
    "    provider_kind=excluded.provider_kind, provider_thread_id=excluded.provider_thread_id,\n"
    "    folder=excluded.folder, sender_display=excluded.sender_display, sender_address=excluded.sender_address,\n"
    "    recipients_summary=excluded.recipients_summary, subject=excluded.subject, snippet=excluded.snippet,\n"
    "    body_preview_text=excluded.body_preview_text, body_links_json=excluded.body_links_json,\n"
    "    reply_context_json=excluded.reply_context_json, received_at=excluded.received_at,\n"
    "    unread=excluded.unread, has_attachments=excluded.has_attachments, updated_at=excluded.updated_at";

// The bare key, for requests without an answer and for JSON that cannot be used. Database and
// serialization failures use kFailedLoadEmailsDetail with their own text appended.
std::unexpected<std::string> load_failed() { return fail(std::string(kFailedLoadEmails)); }

// Encodes one query value in the form style, byte by byte: a space becomes "+", and a byte outside
// the unreserved set becomes "%" and two hex digits, so "a b&c" gives "a+b%26c". Not fit for path
// segments, where "+" is a literal plus; gmail_message_url uses net::percent_encode there.
std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '*') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High four bits first: "&" is 0x26 and gives "26". The unsigned copy matters, since a
      // negative char from a non-ASCII byte would index outside kHex.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

net::HttpRequest bearer_get(std::string url, const std::string& token) {
  net::HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers = {{"Authorization", "Bearer " + token}};
  return request;
}

// Names compare without regard to ASCII case, and the first match with a string value wins; a
// match with any other value is passed over. A payload that is not an object has no headers,
// because find then returns end().
std::optional<std::string> header_value(const nlohmann::json& payload, std::string_view name) {
  const auto headers = payload.find("headers");
  if (headers == payload.end() || !headers->is_array()) return std::nullopt;
  for (const auto& header : *headers) {
    if (!header.is_object()) continue;
    const auto n = header.find("name");
    const auto v = header.find("value");
    if (n == header.end() || !n->is_string() || !text::ascii_iequals(n->get_ref<const std::string&>(), name)) continue;
    if (v == header.end() || !v->is_string()) continue;
    return v->get<std::string>();
  }
  return std::nullopt;
}

// The first non-blank text/plain part, depth first.
std::optional<std::string> find_plain_text_body(const nlohmann::json& part) {
  if (!part.is_object()) return std::nullopt;
  const auto mime = part.find("mimeType");
  if (mime != part.end() && mime->is_string() && text::ascii_iequals(mime->get_ref<const std::string&>(), "text/plain")) {
    const auto body = part.find("body");
    if (body == part.end() || !body->is_object()) return std::nullopt;
    const auto data = body->find("data");
    if (data == body->end() || !data->is_string()) return std::nullopt;
    const auto decoded = decode_base64url(data->get_ref<const std::string&>());
    // A plain part that cannot be decoded gives nothing rather than an error, so the caller's loop
    // goes on to the next sibling part.
    if (!decoded || !text::is_valid_utf8(*decoded)) return std::nullopt;
    std::string trimmed(text::trim(*decoded));
    // A blank plain part falls through to its own sub-parts instead of ending the search.
    if (!trimmed.empty()) return trimmed;
  }
  const auto parts = part.find("parts");
  if (parts != part.end() && parts->is_array()) {
    for (const auto& sub : *parts) {
      if (auto found = find_plain_text_body(sub)) return found;
    }
  }
  return std::nullopt;
}

// True when this part or one nested at any depth has a non-blank file name. Multipart containers
// usually carry an empty name, hence the blank test; inline images with a name count too.
bool mime_has_attachments(const nlohmann::json& part) {
  if (!part.is_object()) return false;
  if (const auto name = part.find("filename"); name != part.end() && name->is_string() && !text::is_blank(name->get_ref<const std::string&>())) {
    return true;
  }
  const auto parts = part.find("parts");
  if (parts == part.end() || !parts->is_array()) return false;
  for (const auto& sub : *parts) {
    if (mime_has_attachments(sub)) return true;
  }
  return false;
}

// Takes one optional sign and then digits alone; an empty string, a lone sign, a space or a value
// outside 64 bits gives nullopt. Negative numbers are built downwards ("-12" goes 0, -1, -12),
// because the lowest value has no positive counterpart to negate.
std::optional<std::int64_t> parse_decimal_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (negative) {
      // Checked before multiplying, since signed overflow is undefined. With digit 8 the bound is
      // -922337203685477580, which still lets the exact minimum through; with digit 9 it is one
      // closer to zero and the same value is refused.
      if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
      value = value * 10 - digit;
    } else {
      if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
  }
  return value;
}

// Builds the short text in three passes: line ends are unified, each line has its white space
// collapsed and its words passed through shorten_link_word, and the kept lines are joined. "a
// b\r\n\r\n\r\nc" becomes "a b", one blank line and "c".
std::string body_preview(std::string_view body) {
  std::string normalized;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r') {
      normalized += '\n';
      // Skips the "\n" of a "\r\n" pair, which would otherwise count as a second line end.
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else {
      normalized += body[i];
    }
  }
  std::vector<std::string> entries;
  bool last_empty = false;
  std::size_t start = 0;
  while (start <= normalized.size()) {
    const auto end = normalized.find('\n', start);
    const std::string_view line =
        std::string_view(normalized).substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string joined;
    for (const auto word : text::split_white_space(line)) {
      if (!joined.empty()) joined += ' ';
      joined += shorten_link_word(word);
    }
    joined = text::trimmed(joined);
    if (joined.empty()) {
      // Leading blank lines are dropped and a run of them shrinks to one.
      if (!entries.empty() && !last_empty) {
        entries.emplace_back();
        last_empty = true;
      }
    } else {
      entries.push_back(std::move(joined));
      last_empty = false;
      // Blank entries count towards the limit too, but it is tested just after a text line: the
      // line that brings the list to 24 or more is kept, then the ellipsis closes the preview.
      if (entries.size() > 23) {
        entries.emplace_back("\u2026");
        break;
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += '\n';
    out += entries[i];
  }
  out = text::trimmed(out);
  return out.empty() ? text::trimmed(body) : out;
}

}  // namespace

Result<GoogleGmailListResponse> gmail_list_response_from_json_map(std::string_view text) {
  return json::from_text<GoogleGmailListResponse>(text);
}

std::string gmail_message_url(std::string_view message_id) {
  return gmail_api_base_url() + std::string(kMessagesPath) + "/" + net::percent_encode(message_id);
}

// Returns text in both outcomes, so the caller wraps it in fail() itself; a failed status update
// hides the expiry key.
std::string gmail_access_expired(const MailDatabase& db, const ConnectedProviderAccountRecord& account) {
  auto updated = db.with([&](db::Connection& conn) {
    return update_account_status(conn, account.id, kStatusReauthRequired, std::string("account_access_expired"),
                                 std::string("Email access expired."));
  });
  if (!updated) return updated.error();
  return std::string(kAccountAccessExpired);
}

// Turns one message resource into a row. Only a missing object or string id is refused; other
// absent or mistyped fields fall back to a default, so an incomplete message is still stored. It
// runs on the connection it is given and opens no transaction of its own.
Status store_gmail_message(db::Connection& conn, const ConnectedProviderAccountRecord& account,
                           std::string_view folder, const json::Value& value) {
  const nlohmann::json& message = value.get();
  if (!message.is_object()) return load_failed();
  const auto id_it = message.find("id");
  if (id_it == message.end() || !id_it->is_string()) return load_failed();
  const std::string id = id_it->get<std::string>();
  const auto thread_it = message.find("threadId");
  // Without a thread id the message stands as its own thread.
  const std::string thread_id = thread_it != message.end() && thread_it->is_string() ? thread_it->get<std::string>() : id;
  // Static because payload below is a reference that may bind to it.
  static const nlohmann::json kEmptyObject = nlohmann::json::object();
  const auto payload_it = message.find("payload");
  const nlohmann::json& payload = payload_it != message.end() ? *payload_it : kEmptyObject;

  const std::string subject = header_value(payload, "Subject").value_or("");
  const std::string from = header_value(payload, "From").value_or("");
  const std::string to = header_value(payload, "To").value_or("");
  const std::string reply_to = header_value(payload, "Reply-To").value_or(from);
  const auto message_id_header = header_value(payload, "Message-ID");
  const auto references = header_value(payload, "References");
  const MailboxAddress sender = parse_mailbox_address(from);
  std::string reply_address = parse_mailbox_address(reply_to).address;
  // Covers a Reply-To header that is present but yields no address; value_or above only handles an
  // absent one.
  if (text::is_blank(reply_address)) reply_address = sender.address;

  // A clock set before 1970 counts as 0, so stored times are not negative.
  const std::int64_t now = std::max<std::int64_t>(time::now_millis(), 0);
  std::int64_t received_ms = now;
  if (const auto it = message.find("internalDate"); it != message.end() && it->is_string()) {
    // internalDate holds milliseconds as a decimal string, as Gmail sends 64-bit numbers in JSON.
    // A value that does not parse leaves the time of storing in place.
    if (const auto parsed = parse_decimal_i64(it->get_ref<const std::string&>())) received_ms = *parsed;
  }
  // Beyond the years 0..9999 the text form has no meaning: the time of storing.
  constexpr std::int64_t kMinMs = -62167219200000;  // 0000-01-01
  constexpr std::int64_t kMaxMs = 253402300799999;  // 9999-12-31T23:59:59.999
  if (received_ms < kMinMs || received_ms > kMaxMs) received_ms = now;
  const std::string received_at = time::millis_to_rfc3339_seconds(received_ms);

  std::string snippet;
  if (const auto it = message.find("snippet"); it != message.end() && it->is_string()) snippet = text::trimmed(it->get_ref<const std::string&>());
  const std::string body = find_plain_text_body(payload).value_or(snippet);
  const std::string preview = body_preview(body);
  // Links come from the whole body, not the preview, so one beyond the preview's line limit or
  // shortened there is still recorded in full.
  const auto links = json::to_text(find_links_in_text(body));
  if (!links) return fail(std::string(kFailedLoadEmailsDetail) + links.error());
  const auto context = json::to_text(CommunicationsEmailReplyContextRecord{thread_id, reply_address, message_id_header,
                                                                         references});
  if (!context) return fail(std::string(kFailedLoadEmailsDetail) + context.error());
  bool unread = false;
  if (const auto it = message.find("labelIds"); it != message.end() && it->is_array()) {
    // Without a labelIds array the message counts as read.
    for (const auto& label : *it) unread = unread || (label.is_string() && label == "UNREAD");
  }
  const bool attachments = mime_has_attachments(payload);

  auto stmt = conn.prepare(kUpsertGmail);
  if (!stmt) return fail(std::string(kFailedLoadEmailsDetail) + stmt.error().message);
  // The order must follow ?1 to ?18 in kUpsertGmail. The row id joins account and message id, so
  // the same message id under two accounts gives two rows.
  auto bound = stmt->bind_all(account.id + ":" + id, account.id, account.provider_kind, id, thread_id, folder,
                              sender.display, sender.address, to, subject, snippet, preview, *links, *context,
                              received_at, unread, attachments, now);
  if (!bound) return fail(std::string(kFailedLoadEmailsDetail) + bound.error().message);
  if (auto ran = stmt->run(); !ran) return fail(std::string(kFailedLoadEmailsDetail) + ran.error().message);
  return {};
}

// Works in two phases: the list and every message are fetched first, and only then are the rows
// changed in one db.with step. A request that fails midway therefore leaves the stored folder as
// it was. Rows keep the folder name passed in, not Gmail's label.
Result<GmailFolderPage> sync_gmail_folder(const MailDatabase& db, const ConnectedProviderAccountRecord& account,
                                          std::string_view folder, const std::optional<std::string>& page_token,
                                          bool replace) {
  std::string token = TRY(lease_broker_token(db.state, db.conn, account, BrokerLeasePurpose::GmailModify,
                                             db.lease_options()));
  const auto client = TRY(build_google_http_client());
  // Any name other than "draft" or "sent" reads the inbox.
  const std::string label = folder == "draft" ? "DRAFT" : folder == "sent" ? "SENT" : "INBOX";
  std::string url = gmail_api_base_url() + std::string(kMessagesPath) + "?maxResults=20&labelIds=" + form_encode(label);
  // Page tokens are opaque and may hold characters with a meaning in a query, hence the encoding.
  if (page_token) url += "&pageToken=" + form_encode(*page_token);
  const auto listed = client.send(bearer_get(url, token));
  if (!listed) return load_failed();
  if (listed->status == 401) return fail(gmail_access_expired(db, account));
  // An answer with a bad status is recorded on the account, whereas a request without an answer
  // returned above and leaves the account's status alone.
  if (listed->status < 200 || listed->status > 299) {
    auto updated = db.with([&](db::Connection& conn) {
      return update_account_status(conn, account.id, kStatusError, std::string("email_unavailable"),
                                   std::string("Email provider unavailable."));
    });
    if (!updated) return fail(updated.error());
    return fail(std::string(kEmailUnavailable));
  }
  auto list = gmail_list_response_from_json_map(listed->body);
  if (!list) return load_failed();

  std::vector<json::Value> kept;
  // A list without messages is an empty page, not an error; with replace it empties the stored
  // folder.
  for (const auto& item : list->messages.value_or(std::vector<GoogleGmailListItem>{})) {
    // Asked for again before each message, as a page can take up to 20 further requests and the
    // first token need not last that long.
    token = TRY(lease_broker_token(db.state, db.conn, account, BrokerLeasePurpose::GmailModify, db.lease_options()));
    const auto got = client.send(bearer_get(gmail_message_url(item.id) + "?format=full", token));
    if (!got) return load_failed();
    // A message refused with a status, such as one deleted since the list was read, is left out
    // and the page goes on. No answer or unreadable JSON ends the whole sync instead.
    if (got->status < 200 || got->status > 299) continue;
    auto parsed = json::parse(got->body);
    if (!parsed) return load_failed();
    kept.push_back(std::move(*parsed));
  }

  TRY_VOID(db.with([&](db::Connection& conn) -> Status {
    // The delete has to come before the inserts, or it would remove the rows just written.
    if (replace) {
      auto stmt = conn.prepare(kDeleteFolder);
      if (!stmt) return fail(std::string(kFailedLoadEmailsDetail) + stmt.error().message);
      if (auto b = stmt->bind_all(account.id, folder); !b) {
        return fail(std::string(kFailedLoadEmailsDetail) + b.error().message);
      }
      if (auto r = stmt->run(); !r) return fail(std::string(kFailedLoadEmailsDetail) + r.error().message);
    }
    for (const auto& message : kept) TRY_VOID(store_gmail_message(conn, account, folder, message));
    const std::int64_t now = std::max<std::int64_t>(time::now_millis(), 0);
    // Saves the next page token under this folder, and gives the sync state and the account's
    // success record the same time. An error from any call in this step is returned in place of
    // the page.
    TRY_VOID(upsert_provider_sync_state(conn, account.id, kScopeEmailFolder, folder, list->next_page_token, now,
                                        now + kSyncFreshForMs));
    return record_account_sync_success(conn, account.id, now, std::nullopt);
  }));
  // Counts the messages stored, which is lower than the number listed when some were skipped.
  return GmailFolderPage{static_cast<std::int64_t>(kept.size()), list->next_page_token};
}

}  // namespace tovemar::communications
