// The outgoing plain-text message of the Gmail send and reply commands, and
// the decoder of the URL-safe base64 body data read back from Gmail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/traits.h"

namespace tovemar::communications {

// One recipient as the interface sends it.
struct CommunicationsEmailRecipientInput {
  std::string email;
  std::optional<std::string> name;
  friend bool operator==(const CommunicationsEmailRecipientInput&, const CommunicationsEmailRecipientInput&) = default;
};
TOVEMAR_RECORD(CommunicationsEmailRecipientInput, field("email", &CommunicationsEmailRecipientInput::email),
               field("name", &CommunicationsEmailRecipientInput::name))
TOVEMAR_RECORD_DECLARE(CommunicationsEmailRecipientInput)

// One recipient as a header address: the trimmed address with its ASCII
// letters in lower case, behind a quoted name when one is given. None when
// the address is empty or has no "@", when the address or the name holds a
// control character (a line break would start a header of its own), or when
// the header address does not name exactly one mailbox (a list, a group,
// two addresses side by side, an unclosed quote or bracket).
std::optional<std::string> normalize_recipient_address(const CommunicationsEmailRecipientInput& recipient);
// Whether the entry cannot be written as the one recipient the user typed:
// a control character in the trimmed address or name, or a non-blank
// address the rule above gives none for. Leaving it out (or splitting it)
// would send the message to other people than the user chose: the send and
// reply commands refuse the whole message instead, so the builder below
// only ever drops blank entries.
bool recipient_is_refused(const CommunicationsEmailRecipientInput& recipient);
// The header addresses of the valid entries, in order, duplicates kept.
std::vector<std::string> collect_recipient_addresses(const std::vector<CommunicationsEmailRecipientInput>& recipients);
// The addresses joined by ", ", or none when no entry is valid.
std::optional<std::string> join_recipient_addresses(const std::vector<CommunicationsEmailRecipientInput>& recipients);

struct MimeMessageInput {
  std::vector<CommunicationsEmailRecipientInput> to;
  std::vector<CommunicationsEmailRecipientInput> cc;
  std::vector<CommunicationsEmailRecipientInput> bcc;
  std::string subject;
  std::string body;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references;
};

// The whole message (UTF-8, 8-bit, CR LF line ends) as unpadded base64url.
std::string build_mime_message(const MimeMessageInput& input);

// Unpadded or padded base64url to bytes: "=" is skipped wherever it stands,
// a final lone symbol is dropped; none for any other character.
std::optional<std::string> decode_base64url(std::string_view text);

}  // namespace tovemar::communications
