// The local copy of the connected mailboxes' messages (provider_email_items):
// the records the interface receives, folder names and badges, the folder
// listing, count and detail read, the store of a message mirrored by the
// backend, and the text rules shared with the Gmail reader (address split,
// links found in a text, long links shortened for display).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/communications/provider_accounts.h"
#include "db/sqlite.h"
#include "json/traits.h"
#include "json/value.h"
#include "util/result.h"

namespace tovemar::communications {

inline constexpr std::string_view kFailedLoadEmails = "communications.failedLoadEmails";
// Followed directly by a database's text.
inline constexpr std::string_view kFailedLoadEmailsDetail = "communications.failedLoadEmails:";
inline constexpr std::string_view kMailProviderUnavailable = "mail_provider_unavailable";
inline constexpr std::string_view kMailProviderUnavailableDetail = "mail_provider_unavailable:";
inline constexpr std::size_t kMaxFoundLinks = 12;

struct CommunicationsEmailItemRecord {
  std::string id;
  std::string provider_account_id;
  std::string provider_kind;
  std::string provider_message_id;
  std::string thread_id;
  std::string folder;
  std::string sender_display;
  std::string sender_address;
  std::string subject;
  std::string snippet;
  std::string received_at;
  bool unread = false;
  bool has_attachments = false;
  std::vector<std::string> badges;
  friend bool operator==(const CommunicationsEmailItemRecord&, const CommunicationsEmailItemRecord&) = default;
};
TOVEMAR_RECORD(CommunicationsEmailItemRecord, field("id", &CommunicationsEmailItemRecord::id),
               field("providerAccountId", &CommunicationsEmailItemRecord::provider_account_id),
               field("providerKind", &CommunicationsEmailItemRecord::provider_kind),
               field("providerMessageId", &CommunicationsEmailItemRecord::provider_message_id),
               field("threadId", &CommunicationsEmailItemRecord::thread_id),
               field("folder", &CommunicationsEmailItemRecord::folder),
               field("senderDisplay", &CommunicationsEmailItemRecord::sender_display),
               field("senderAddress", &CommunicationsEmailItemRecord::sender_address),
               field("subject", &CommunicationsEmailItemRecord::subject),
               field("snippet", &CommunicationsEmailItemRecord::snippet),
               field("receivedAt", &CommunicationsEmailItemRecord::received_at),
               field("unread", &CommunicationsEmailItemRecord::unread),
               field("hasAttachments", &CommunicationsEmailItemRecord::has_attachments),
               field("badges", &CommunicationsEmailItemRecord::badges))
TOVEMAR_RECORD_DECLARE(CommunicationsEmailItemRecord)

struct CommunicationsEmailLinkRecord {
  std::string url;
  std::string label;
  friend bool operator==(const CommunicationsEmailLinkRecord&, const CommunicationsEmailLinkRecord&) = default;
};
TOVEMAR_RECORD(CommunicationsEmailLinkRecord, field("url", &CommunicationsEmailLinkRecord::url),
               field("label", &CommunicationsEmailLinkRecord::label))
TOVEMAR_RECORD_DECLARE(CommunicationsEmailLinkRecord)

struct CommunicationsEmailReplyContextRecord {
  std::string thread_id;
  std::string reply_to_address;
  std::optional<std::string> internet_message_id;
  std::optional<std::string> references_header;
  friend bool operator==(const CommunicationsEmailReplyContextRecord&,
                         const CommunicationsEmailReplyContextRecord&) = default;
};
TOVEMAR_RECORD(CommunicationsEmailReplyContextRecord,
               field("threadId", &CommunicationsEmailReplyContextRecord::thread_id),
               field("replyToAddress", &CommunicationsEmailReplyContextRecord::reply_to_address),
               field("internetMessageId", &CommunicationsEmailReplyContextRecord::internet_message_id),
               field("referencesHeader", &CommunicationsEmailReplyContextRecord::references_header))
TOVEMAR_RECORD_DECLARE(CommunicationsEmailReplyContextRecord)

struct CommunicationsEmailDetailRecord {
  std::string provider_kind;
  std::string origin_mailbox_id;
  std::string id;
  std::string provider_message_id;
  std::string subject;
  std::string sender_display;
  std::string sender_address;
  std::string recipients_summary;
  std::string received_at;
  std::string body_preview_text;
  bool has_attachments = false;
  std::vector<CommunicationsEmailLinkRecord> links;
  std::optional<CommunicationsEmailReplyContextRecord> reply_context;
  std::vector<std::string> badges;
  friend bool operator==(const CommunicationsEmailDetailRecord&, const CommunicationsEmailDetailRecord&) = default;
};
TOVEMAR_RECORD(CommunicationsEmailDetailRecord, field("providerKind", &CommunicationsEmailDetailRecord::provider_kind),
               field("originMailboxId", &CommunicationsEmailDetailRecord::origin_mailbox_id),
               field("id", &CommunicationsEmailDetailRecord::id),
               field("providerMessageId", &CommunicationsEmailDetailRecord::provider_message_id),
               field("subject", &CommunicationsEmailDetailRecord::subject),
               field("senderDisplay", &CommunicationsEmailDetailRecord::sender_display),
               field("senderAddress", &CommunicationsEmailDetailRecord::sender_address),
               field("recipientsSummary", &CommunicationsEmailDetailRecord::recipients_summary),
               field("receivedAt", &CommunicationsEmailDetailRecord::received_at),
               field("bodyPreviewText", &CommunicationsEmailDetailRecord::body_preview_text),
               field("hasAttachments", &CommunicationsEmailDetailRecord::has_attachments),
               field("links", &CommunicationsEmailDetailRecord::links),
               field("replyContext", &CommunicationsEmailDetailRecord::reply_context),
               field("badges", &CommunicationsEmailDetailRecord::badges))
TOVEMAR_RECORD_DECLARE(CommunicationsEmailDetailRecord)

struct CommunicationsEmailListPage {
  std::vector<CommunicationsEmailItemRecord> items;
  std::optional<std::string> next_cursor;
  bool has_more = false;
  friend bool operator==(const CommunicationsEmailListPage&, const CommunicationsEmailListPage&) = default;
};
TOVEMAR_RECORD(CommunicationsEmailListPage, field("items", &CommunicationsEmailListPage::items),
               field("nextCursor", &CommunicationsEmailListPage::next_cursor),
               field("hasMore", &CommunicationsEmailListPage::has_more))
TOVEMAR_RECORD_DECLARE(CommunicationsEmailListPage)

// "inbox", "sent" or "draft": trimmed and ASCII lower-cased; anything but
// "sent" and "draft" (none and the empty text included) is "inbox".
std::string normalize_email_folder(const std::optional<std::string>& folder);

// Unread, attachments, draft; Swedish for "sv".
std::vector<std::string> build_email_badges(std::string_view locale, std::string_view folder, bool unread,
                                            bool has_attachments);

// One page of a folder, newest first (received_at text, then updated_at),
// with badges in the interface locale. Failures:
// "communications.failedLoadEmails:" and the database's text.
Result<std::vector<CommunicationsEmailItemRecord>> read_email_items(db::Connection& conn,
                                                                    const ConnectedProviderAccountRecord& account,
                                                                    std::string_view folder, std::int64_t offset,
                                                                    std::int64_t limit);
Result<std::int64_t> count_folder_email_items(db::Connection& conn, const ConnectedProviderAccountRecord& account,
                                              std::string_view folder);

// The row of that id, of any account, as the detail record; none when there
// is no such row. Failures: "communications.failedLoadEmails:" and the text.
Result<std::optional<CommunicationsEmailDetailRecord>> read_email_detail(db::Connection& conn, std::string_view id,
                                                                         std::string_view locale);

// Stores a message the backend mirrored for the mailbox: authoritative for a
// single-message delivery, not for a folder page (which never clears what a
// single delivery stored). Checks fail "mail_provider_unavailable"; a
// database error is "mail_provider_unavailable:" and its text.
Status store_mirrored_mail_message(db::Connection& conn, const ConnectedProviderAccountRecord& account,
                                   const json::Value& message, bool authoritative);

struct MailboxAddress {
  std::string display;
  std::string address;
  friend bool operator==(const MailboxAddress&, const MailboxAddress&) = default;
};
// The display name and address of an address header value.
MailboxAddress parse_mailbox_address(std::string_view value);

// At most 12 http and https links of a text, in order of first appearance,
// each once.
std::vector<CommunicationsEmailLinkRecord> find_links_in_text(std::string_view text);

// A word holding a link of more than 72 characters, shortened for display.
std::string shorten_link_word(std::string_view word);

// The links of a JSON array text, keeping only http and https addresses;
// none when the text is not such an array.
std::optional<std::vector<CommunicationsEmailLinkRecord>> read_stored_links(std::string_view text);

}  // namespace tovemar::communications
