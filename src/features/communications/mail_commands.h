// The Gmail mail commands: one page of a folder (refreshing the mirror when
// it is missing or stale), one stored message, mark read, archive, delete,
// send and reply. Each runs as blocking work with its own connection; the
// lifecycle lock is held only while the connection is in use, never across
// a Gmail or lease request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "features/communications/email_items.h"
#include "features/communications/mime.h"
#include "features/communications/provider_accounts.h"
#include "db/database_state.h"
#include "db/sqlite.h"
#include "json/traits.h"
#include "util/result.h"

namespace tovemar::communications {

// Sets the contract between the mail commands and their callers: error keys, inputs read from
// JSON, and the entry points. A command takes the shared DatabaseState and one input, and gives a
// value or a failure whose text is one of the keys, in some database failures followed by a colon
// and detail. The id in an input is that of a stored row, which the commands translate to Gmail's
// message id. A next_cursor from the list goes back unchanged in the following list input.
inline constexpr std::string_view kNoConnectedAccount = "communications.account.noConnectedAccount";
// Given when the account lacks the email_write capability, before any Gmail request is made.
inline constexpr std::string_view kReconnectForWrites = "communications.account.reconnectForWrites";
// Also serves as the prefix when the database detail is appended, so a comparison for equality
// misses those failures.
inline constexpr std::string_view kFailedArchive = "communications.email.failedArchive";
// Chosen from the transport error when no response came; an HTTP error status gives the failed key
// instead.
inline constexpr std::string_view kCannotArchiveOffline = "communications.email.cannotArchiveOffline";
inline constexpr std::string_view kFailedDelete = "communications.email.failedDelete";
inline constexpr std::string_view kCannotDeleteOffline = "communications.email.cannotDeleteOffline";
// Covers refused recipients and an empty to list as well as a rejection by Gmail, so it does not
// prove that a request was made.
inline constexpr std::string_view kFailedSend = "communications.compose.failedSend";
inline constexpr std::string_view kCannotSendOffline = "communications.compose.cannotSendOffline";
// Returned when the expected account is not the current one, and for a reply whose stored message
// is missing or unreadable while an expected account was given.
inline constexpr std::string_view kMailboxChanged = "ai.emailDrafting.error.mailboxChanged";

struct CommunicationsEmailListInput {
  // Normalized before use, so the name that reaches the database may differ from the text given
  // here.
  std::string folder;
  // Decimal row offset from the previous page; absent or malformed text starts at the first row.
  std::optional<std::string> cursor;
  // Held between 1 and 100; absent means 20.
  std::optional<std::int64_t> limit;
};
// Ties each JSON name to its member; a member left out here would not take part in the conversion.
TOVEMAR_RECORD(CommunicationsEmailListInput, field("folder", &CommunicationsEmailListInput::folder),
               field("cursor", &CommunicationsEmailListInput::cursor),
               field("limit", &CommunicationsEmailListInput::limit))
TOVEMAR_RECORD_DECLARE(CommunicationsEmailListInput)

#define TOVEMAR_EMAIL_ID_INPUT(Name)                     \
  struct Name {                                          \
    std::string email_id;                                \
  };                                                     \
  TOVEMAR_RECORD(Name, field("emailId", &Name::email_id)) \
  TOVEMAR_RECORD_DECLARE(Name)
TOVEMAR_EMAIL_ID_INPUT(CommunicationsEmailDetailInput)
TOVEMAR_EMAIL_ID_INPUT(CommunicationsEmailMarkReadInput)
TOVEMAR_EMAIL_ID_INPUT(CommunicationsEmailArchiveInput)
TOVEMAR_EMAIL_ID_INPUT(CommunicationsEmailDeleteInput)
#undef TOVEMAR_EMAIL_ID_INPUT

struct CommunicationsEmailSendInput {
  // The mailbox the user was shown. Leaving it out skips the comparison with the current account.
  std::optional<std::string> expected_account_id;
  // Needs at least one usable address, even when cc or bcc has some.
  std::vector<CommunicationsEmailRecipientInput> to;
  std::vector<CommunicationsEmailRecipientInput> cc;
  // Checked as strictly as the visible lists: one refused entry here stops the message.
  std::vector<CommunicationsEmailRecipientInput> bcc;
  std::string subject;
  std::string body;
};
// The JSON names are in camel case while the members use underscores, so renaming a member leaves
// the format as it is.
TOVEMAR_RECORD(CommunicationsEmailSendInput,
               field("expectedAccountId", &CommunicationsEmailSendInput::expected_account_id),
               field("to", &CommunicationsEmailSendInput::to), field("cc", &CommunicationsEmailSendInput::cc),
               field("bcc", &CommunicationsEmailSendInput::bcc),
               field("subject", &CommunicationsEmailSendInput::subject),
               field("body", &CommunicationsEmailSendInput::body))
TOVEMAR_RECORD_DECLARE(CommunicationsEmailSendInput)

struct CommunicationsEmailReplyInput {
  // Row id of the message being answered; its stored context provides the thread and the reply
  // headers.
  std::string email_id;
  // Besides the mailbox comparison, its presence decides which key reports an unanswerable
  // message.
  std::optional<std::string> expected_account_id;
  // Recipients are taken from here alone; none are derived from the stored message.
  std::vector<CommunicationsEmailRecipientInput> to;
  std::vector<CommunicationsEmailRecipientInput> cc;
  std::vector<CommunicationsEmailRecipientInput> bcc;
  std::string subject;
  std::string body;
};
TOVEMAR_RECORD(CommunicationsEmailReplyInput, field("emailId", &CommunicationsEmailReplyInput::email_id),
               field("expectedAccountId", &CommunicationsEmailReplyInput::expected_account_id),
               field("to", &CommunicationsEmailReplyInput::to), field("cc", &CommunicationsEmailReplyInput::cc),
               field("bcc", &CommunicationsEmailReplyInput::bcc),
               field("subject", &CommunicationsEmailReplyInput::subject),
               field("body", &CommunicationsEmailReplyInput::body))
TOVEMAR_RECORD_DECLARE(CommunicationsEmailReplyInput)

// The newest Google account; none: "communications.account.noConnectedAccount".
Result<ConnectedProviderAccountRecord> require_google_account(db::Connection& conn);

// May sync with Gmail before it reads, so a call for a page can also change the mirror.
Result<CommunicationsEmailListPage> communications_email_list(db::DatabaseState& state,
                                                              const CommunicationsEmailListInput& input);
Result<CommunicationsEmailDetailRecord> communications_email_detail_get(db::DatabaseState& state,
                                                                        const CommunicationsEmailDetailInput& input);
// Succeeds without contacting Gmail when the stored row is already read.
Status communications_email_mark_read(db::DatabaseState& state, const CommunicationsEmailMarkReadInput& input);
Status communications_email_archive(db::DatabaseState& state, const CommunicationsEmailArchiveInput& input);
// A message Gmail no longer has counts as deleted.
Status communications_email_delete(db::DatabaseState& state, const CommunicationsEmailDeleteInput& input);
// Success means Gmail accepted the message; its copy in "sent" may still be absent from the
// mirror.
Status communications_email_send(db::DatabaseState& state, const CommunicationsEmailSendInput& input);
Status communications_email_reply(db::DatabaseState& state, const CommunicationsEmailReplyInput& input);

}  // namespace tovemar::communications
