// Statements and text rules of the e-mail item store.
#include "features/communications/email_items.h"

#include <limits>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "db/statements.h"
#include "features/communications/google_http.h"
#include "features/communications/web_url.h"
#include "json/json.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::communications {

// Lists, counts and reads rows of provider_email_items, writes mirrored messages into that table,
// and cuts addresses and links out of text. An incoming message is checked first and then stored
// by a single upsert, whose last parameter decides how much of an existing row it may replace. On
// the way out, badges are computed from the row's folder and flags in the caller's language
// instead of being stored. Detail links come from the stored JSON, or from the body text when that
// yields none. SQL parameters and column positions are matched by number, so a statement and the
// code that binds or reads it must change together.
TOVEMAR_RECORD_DEFINE(CommunicationsEmailItemRecord)
TOVEMAR_RECORD_DEFINE(CommunicationsEmailLinkRecord)
TOVEMAR_RECORD_DEFINE(CommunicationsEmailReplyContextRecord)
TOVEMAR_RECORD_DEFINE(CommunicationsEmailDetailRecord)
TOVEMAR_RECORD_DEFINE(CommunicationsEmailListPage)

namespace {

// map_item_row reads these columns by position, so a column added anywhere but at the end shifts
// its indexes.
constexpr std::string_view kListItems =
    "SELECT id, provider_account_id, provider_kind, provider_message_id, provider_thread_id, folder,\n"
    "       sender_display, sender_address, subject, snippet, received_at, unread, has_attachments\n"
    "  FROM provider_email_items WHERE provider_account_id=?1 AND folder=?2\n"
    " ORDER BY received_at DESC, updated_at DESC LIMIT ?3 OFFSET ?4";
constexpr std::string_view kCountItems =
    "SELECT COUNT(*) FROM provider_email_items WHERE provider_account_id=?1 AND folder=?2";
constexpr std::string_view kDetailRow =
    "SELECT id, provider_message_id, subject, sender_display, sender_address, recipients_summary, received_at,\n"
    "       body_preview_text, body_links_json, reply_context_json, folder, unread, has_attachments, provider_kind,\n"
    "       provider_account_id\n"
    "  FROM provider_email_items WHERE id=?1 LIMIT 1";
// A second delivery of the same account and message id updates the row but keeps its id,
// provider_kind and created_at. ?18 is the authoritative flag: when it is false, the existing
// body, links and reply context stay, and MAX lets has_attachments go from 0 to 1 but not back. A
// new row takes all the values as bound, whatever the flag. ?17 fills both created_at and
// updated_at.
constexpr std::string_view kUpsertMirrored =
    "INSERT INTO provider_email_items(id, provider_account_id, provider_kind, provider_message_id,\n"
    "    provider_thread_id, folder, sender_display, sender_address, recipients_summary, subject, snippet,\n"
    "    body_preview_text, body_links_json, reply_context_json, received_at, unread, has_attachments,\n"
    "    created_at, updated_at)\n"
    "  VALUES (?1, ?2, 'imap', ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?17)\n"
    "  ON CONFLICT(provider_account_id, provider_message_id) DO UPDATE SET\n"
    "    provider_thread_id=excluded.provider_thread_id, folder=excluded.folder,\n"
    "    sender_display=excluded.sender_display, sender_address=excluded.sender_address,\n"
    "    recipients_summary=excluded.recipients_summary, subject=excluded.subject, snippet=excluded.snippet,\n"
    "    received_at=excluded.received_at, unread=excluded.unread, updated_at=excluded.updated_at,\n"
    "    has_attachments=CASE WHEN ?18 THEN excluded.has_attachments\n"
    "                         ELSE MAX(provider_email_items.has_attachments, excluded.has_attachments) END,\n"
    "    reply_context_json=CASE WHEN ?18 THEN excluded.reply_context_json\n"
    "                            ELSE provider_email_items.reply_context_json END,\n"
    "    body_preview_text=CASE WHEN ?18 THEN excluded.body_preview_text\n"
    "                           ELSE provider_email_items.body_preview_text END,\n"
    "    body_links_json=CASE WHEN ?18 THEN excluded.body_links_json\n"
    "                         ELSE provider_email_items.body_links_json END";

// Passed to the query helpers as their error mapper; the prefix already ends in a colon, so the
// database's text follows directly.
std::string load_failed(const db::DbError& error) { return std::string(kFailedLoadEmailsDetail) + error.message; }

// The bare code, without detail, marks a message that failed a check; database errors use the
// prefix with the colon instead.
std::unexpected<std::string> unavailable() { return fail(std::string(kMailProviderUnavailable)); }

// The first n scalar values of a text.
std::string first_chars(std::string_view s, std::size_t n) {
  // Advances by whole UTF-8 sequences, so the cut never falls inside a character: one character of
  // "éa" is two bytes. A text shorter than n comes back whole.
  std::size_t at = 0;
  for (std::size_t count = 0; count < n && at < s.size(); ++count) at += text::decode_utf8(s, at).len;
  return std::string(s.substr(0, at));
}

bool is_one_of(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// Removes every quote at both ends, not just one pair; quotes inside the text stay.
std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

bool starts_like_link(std::string_view s) {
  return (s.size() >= 7 && s.starts_with("http://")) || (s.size() > 7 && s.starts_with("https://"));
}

// A missing member, a null and a value of another type all become the empty text, so optional
// message fields need no checks of their own.
std::string string_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts 1 to 512 ASCII letters, digits, '-' and '_'. Since ':' is excluded, the last colon of a
// row id built from the account and message ids always separates the two.
bool valid_mirrored_id(std::string_view id) {
  if (id.empty() || id.size() > 512) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Reads the row the statement currently stands on. Badges come last because they depend on the
// folder and both flags set above.
CommunicationsEmailItemRecord map_item_row(const db::Statement& stmt, std::string_view locale) {
  CommunicationsEmailItemRecord item;
  item.id = stmt.column_text(0);
  item.provider_account_id = stmt.column_text(1);
  item.provider_kind = stmt.column_text(2);
  item.provider_message_id = stmt.column_text(3);
  item.thread_id = stmt.column_text(4);
  item.folder = stmt.column_text(5);
  item.sender_display = stmt.column_text(6);
  item.sender_address = stmt.column_text(7);
  item.subject = stmt.column_text(8);
  item.snippet = stmt.column_text(9);
  item.received_at = stmt.column_text(10);
  item.unread = stmt.column_i64(11) != 0;
  item.has_attachments = stmt.column_i64(12) != 0;
  item.badges = build_email_badges(locale, item.folder, item.unread, item.has_attachments);
  return item;
}

}  // namespace

// Near matches are not recognised: " Sent " gives "sent", but "Drafts" gives "inbox".
std::string normalize_email_folder(const std::optional<std::string>& folder) {
  if (!folder) return "inbox";
  const std::string value = text::ascii_lower(text::trim(*folder));
  if (value == "draft" || value == "sent") return value;
  return "inbox";
}

std::vector<std::string> build_email_badges(std::string_view locale, std::string_view folder, bool unread,
                                            bool has_attachments) {
  // Only the exact text "sv" selects Swedish; "sv-SE" gets the English labels. The folder is also
  // compared exactly, so it should already be in its normalized spelling.
  const bool sv = locale == "sv";
  std::vector<std::string> badges;
  if (unread) badges.emplace_back(sv ? "Oläst" : "Unread");
  if (has_attachments) badges.emplace_back(sv ? "Bilagor" : "Attachments");
  if (folder == "draft") badges.emplace_back(sv ? "Utkast" : "Draft");
  return badges;
}

Result<std::vector<CommunicationsEmailItemRecord>> read_email_items(db::Connection& conn,
                                                                    const ConnectedProviderAccountRecord& account,
                                                                    std::string_view folder, std::int64_t offset,
                                                                    std::int64_t limit) {
  // The locale is looked up once for the whole page and captured by the row mapper.
  const std::string locale = ui_locale_or_default(conn);
  // The limit is bound before the offset, as ?3 and ?4, the reverse of this function's own
  // parameter order.
  return db::query_rows(
      conn, kListItems, load_failed, [&](const db::Statement& row) { return map_item_row(row, locale); }, account.id,
      folder, limit, offset);
}

Result<std::int64_t> count_folder_email_items(db::Connection& conn, const ConnectedProviderAccountRecord& account,
                                              std::string_view folder) {
  const auto count = TRY(db::query_optional(
      conn, kCountItems, load_failed, [](const db::Statement& row) { return row.column_i64(0); }, account.id, folder));
  // COUNT(*) without GROUP BY yields one row even for an empty folder, so the fallback only
  // unwraps the optional.
  return count.value_or(0);
}

// None means the text could not be read as a list of links; an empty list means it could, but no
// link was left. One failed conversion discards the whole list, not just part of it.
std::optional<std::vector<CommunicationsEmailLinkRecord>> read_stored_links(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->get().is_array()) return std::nullopt;
  auto links = json::from_value<std::vector<CommunicationsEmailLinkRecord>>(*parsed);
  if (!links) return std::nullopt;
  std::vector<CommunicationsEmailLinkRecord> out;
  for (auto& link : *links) {
    // Mirrored links come from other people's mail: only web addresses are
    // handed to the interface as clickable links.
    if (parse_web_url(link.url)) out.push_back(std::move(link));
  }
  return out;
}

// Has three outcomes: a failure for a database error or a wrongly typed column, an empty optional
// for an unknown id, and otherwise the filled record.
Result<std::optional<CommunicationsEmailDetailRecord>> read_email_detail(db::Connection& conn, std::string_view id,
                                                                         std::string_view locale) {
  auto stmt = conn.prepare(kDetailRow);
  if (!stmt) return fail(load_failed(stmt.error()));
  if (auto bound = stmt->bind_all(id); !bound) return fail(load_failed(bound.error()));
  const auto row = stmt->step();
  if (!row) return fail(load_failed(row.error()));
  if (!*row) return std::optional<CommunicationsEmailDetailRecord>();
  CommunicationsEmailDetailRecord detail;
  // SQLite can hold a value of another type than the column declares and converts it silently when
  // read. The types are therefore checked before the first column read; a NULL in any of these
  // columns fails the whole detail.
  for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 14}) {
    if (stmt->column_type(i) != db::ColumnType::Text) {
      return fail(std::string(kFailedLoadEmailsDetail) + "column " + std::string(stmt->column_name(i)) +
                  " is not text");
    }
  }
  for (int i : {11, 12}) {
    if (stmt->column_type(i) != db::ColumnType::Integer) {
      return fail(std::string(kFailedLoadEmailsDetail) + "column " + std::string(stmt->column_name(i)) +
                  " is not an integer");
    }
  }
  detail.id = stmt->column_text(0);
  detail.provider_message_id = stmt->column_text(1);
  detail.subject = stmt->column_text(2);
  detail.sender_display = stmt->column_text(3);
  detail.sender_address = stmt->column_text(4);
  detail.recipients_summary = stmt->column_text(5);
  detail.received_at = stmt->column_text(6);
  detail.body_preview_text = stmt->column_text(7);
  const std::string folder = stmt->column_text(10);
  const bool unread = stmt->column_i64(11) != 0;
  detail.has_attachments = stmt->column_i64(12) != 0;
  detail.provider_kind = stmt->column_text(13);
  detail.origin_mailbox_id = stmt->column_text(14);
  // Unreadable link JSON is not an error here: it counts as an empty list and leads to the search
  // below.
  detail.links = read_stored_links(stmt->column_text(8)).value_or(std::vector<CommunicationsEmailLinkRecord>{});
  // Also reached when links were stored but the web address filter dropped them all.
  if (detail.links.empty()) detail.links = find_links_in_text(detail.body_preview_text);
  // Text that does not read as a reply context leaves the field unset instead of failing the
  // detail.
  if (auto context = json::from_text<CommunicationsEmailReplyContextRecord>(stmt->column_text(9))) {
    detail.reply_context = std::move(*context);
  }
  detail.badges = build_email_badges(locale, folder, unread, detail.has_attachments);
  return std::optional(std::move(detail));
}

// All checks come before the statement is prepared, so a rejected message leaves the table
// untouched. The caller's account supplies the row's owner; the message only has to agree with it.
Status store_mirrored_mail_message(db::Connection& conn, const ConnectedProviderAccountRecord& account,
                                   const json::Value& value, bool authoritative) {
  const nlohmann::json& message = value.get();
  if (!message.is_object()) return unavailable();
  const auto id = message.find("id");
  if (id == message.end() || !id->is_string() || !valid_mirrored_id(id->get_ref<const std::string&>())) {
    return unavailable();
  }
  const auto folder = message.find("folder");
  // Only these two exact spellings are accepted; unlike normalize_email_folder, nothing is
  // trimmed, lower-cased or defaulted, and "draft" is refused.
  if (folder == message.end() || !folder->is_string() || (*folder != "inbox" && *folder != "sent")) {
    return unavailable();
  }
  const auto account_id = message.find("accountId");
  // The message names the account by the provider's id, while the row is keyed by account.id,
  // which is what the provider_account_id column holds. Mixing up the two would store rows that
  // the folder listing does not find.
  if (account_id == message.end() || !account_id->is_string() || account_id->get_ref<const std::string&>().empty() ||
      *account_id != account.provider_account_id) {
    return unavailable();
  }
  const MailboxAddress from = parse_mailbox_address(string_member(message, "from"));
  // Points into the message, which outlives its use. A missing or non-boolean flag rejects the
  // message, since unread could not be derived from it.
  const nlohmann::json* seen = nullptr;
  if (const auto flags = message.find("flags"); flags != message.end() && flags->is_object()) {
    if (const auto it = flags->find("seen"); it != flags->end()) seen = &*it;
  }
  if (seen == nullptr || !seen->is_boolean()) return unavailable();

  std::string received_at;
  // Any string in internalDate wins, even an empty one; the "date" member is used only when
  // internalDate is absent or not a string.
  if (const auto it = message.find("internalDate"); it != message.end() && it->is_string()) {
    received_at = it->get<std::string>();
  } else {
    received_at = string_member(message, "date");
  }
  std::string links_text = "[]";
  // Kept as JSON text whatever its shape; read_stored_links checks the shape and the addresses
  // when the detail is read.
  if (const auto it = message.find("links"); it != message.end()) links_text = it->dump();
  const nlohmann::json context = {{"threadId", string_member(message, "threadId")},
                                  {"replyToAddress", string_member(message, "replyTo")},
                                  {"internetMessageId", string_member(message, "messageId")}};
  // A page that inserts a new row stores the text "null", not an SQL NULL, so the column still
  // passes the text check in read_email_detail. An existing row keeps its context.
  const std::string context_text = authoritative ? context.dump() : std::string("null");
  bool attachments = false;
  // Either sign is enough: the flag being exactly true, or a non-empty attachments array below.
  if (const auto it = message.find("hasAttachments"); it != message.end() && *it == true) attachments = true;
  if (const auto it = message.find("attachments"); it != message.end() && it->is_array() && !it->empty()) {
    attachments = true;
  }
  const std::string& message_id = id->get_ref<const std::string&>();
  // For example, account "a1" and message "42" give "a1:42".
  const std::string row_id = account.id + ":" + message_id;
  const std::int64_t now = time::now_millis();

  // A page stores up to hundreds of messages with this one statement: the
  // connection keeps it compiled.
  auto cached = conn.prepare_cached(kUpsertMirrored);
  if (!cached) return fail(std::string(kMailProviderUnavailableDetail) + cached.error().message);
  auto& stmt = *cached;
  // The values follow ?1 to ?18 in order. The snippet is cut to 200 characters, and seen is
  // inverted because the column stores unread.
  auto bound = stmt->bind_all(row_id, account.id, message_id, string_member(message, "threadId"),
                              folder->get<std::string>(), from.display, from.address, string_member(message, "to"),
                              string_member(message, "subject"), first_chars(string_member(message, "snippet"), 200),
                              string_member(message, "bodyText"), links_text, context_text, received_at,
                              !seen->get<bool>(), attachments, now, authoritative);
  if (!bound) return fail(std::string(kMailProviderUnavailableDetail) + bound.error().message);
  if (auto ran = stmt->run(); !ran) return fail(std::string(kMailProviderUnavailableDetail) + ran.error().message);
  return {};
}

MailboxAddress parse_mailbox_address(std::string_view value) {
  const std::string_view trimmed = text::trim(value);
  // Searching from the end keeps a '<' inside the display name from being taken as the start of
  // the address.
  const auto open = trimmed.rfind('<');
  const auto close = trimmed.rfind('>');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    std::string display(trim_quotes(text::trim(trimmed.substr(0, open))));
    std::string address(text::trim(trimmed.substr(open + 1, close - open - 1)));
    if (display.empty()) display = address;
    return {display, address};
  }
  return {std::string(trimmed), std::string(trimmed)};
}

std::vector<CommunicationsEmailLinkRecord> find_links_in_text(std::string_view input) {
  // The words below are views into this string, so it must stay unchanged until the loop ends.
  std::string normalized;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r') {
      normalized += '\n';
      if (i + 1 < input.size() && input[i + 1] == '\n') ++i;
    } else {
      normalized += input[i];
    }
  }
  std::vector<CommunicationsEmailLinkRecord> links;
  std::unordered_set<std::string> seen;
  for (const std::string_view word : text::split_white_space(normalized)) {
    std::string_view candidate = word;
    while (!candidate.empty() && is_one_of(candidate.front(), "\"'([{")) candidate.remove_prefix(1);
    while (!candidate.empty() && is_one_of(candidate.back(), "\"'([{")) candidate.remove_suffix(1);
    while (!candidate.empty() && is_one_of(candidate.back(), "!\"'),.:;?]}")) candidate.remove_suffix(1);
    if (candidate.empty()) continue;
    // The brackets go only as a pair, and only if something is left between them.
    if (candidate.size() >= 3 && candidate.front() == '<' && candidate.back() == '>') {
      candidate = candidate.substr(1, candidate.size() - 2);
    }
    if (!starts_like_link(candidate)) continue;
    const auto url = parse_web_url(candidate);
    if (!url) continue;
    std::string serialized = url->serialize();
    // Duplicates are judged by the serialized address, not by the word as written. The first
    // occurrence keeps its place and label, and repeats do not count towards the limit.
    if (!seen.insert(serialized).second) continue;
    // The label is made from the whole word, so it keeps the punctuation that was stripped to find
    // the address.
    links.push_back({std::move(serialized), shorten_link_word(word)});
    if (links.size() == kMaxFoundLinks) break;
  }
  return links;
}

std::string shorten_link_word(std::string_view word) {
  // Prefix and suffix count the punctuation around the link, so that it can be put back around the
  // shortened form.
  std::size_t prefix = 0;
  while (prefix < word.size() && is_one_of(word[prefix], "\"'(<[")) ++prefix;
  std::size_t suffix = 0;
  while (suffix < word.size() && is_one_of(word[word.size() - 1 - suffix], "\"'),.:;>]")) ++suffix;
  // A word of punctuation alone is counted from both ends: three quotes give 3 + 3 against a size
  // of 3. Without this return the length computed below would wrap around.
  if (prefix + suffix >= word.size()) return std::string(word);
  const std::string_view core = word.substr(prefix, word.size() - prefix - suffix);
  // Exactly 72 characters stay as they are; shortening starts at 73, counted without the
  // surrounding punctuation.
  if (!starts_like_link(core) || text::count_chars(core) <= 72) return std::string(word);
  std::string short_form;
  if (const auto url = parse_web_url(core); url && !url->host.empty()) {
    std::string_view path = url->path;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    short_form = "https://" + url->host;
    if (!path.empty()) {
      short_form += "/";
      // A path of "articles/2024/summary" has 21 characters, so its first 18 are kept:
      // "articles/2024/summ" and an ellipsis. The ellipsis is not counted in the 18.
      short_form += text::count_chars(path) <= 18 ? std::string(path) : first_chars(path, 18) + "\u2026";
    }
  } else {
    // Without a usable host there is nothing to rebuild from, so the link's own first 56
    // characters are shown.
    short_form = first_chars(core, 56) + "\u2026";
  }
  // With no suffix the last substr starts exactly at the end of the word, which is allowed and
  // gives an empty text.
  return std::string(word.substr(0, prefix)) + short_form + std::string(word.substr(word.size() - suffix));
}

}  // namespace tovemar::communications
