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
// the address is empty or has no "@", or when the address or the name holds
// a line break (which would start a header of its own).
std::optional<std::string> normalize_recipient_address(const CommunicationsEmailRecipientInput& recipient);
// Whether the trimmed address or name holds a line break. Such a recipient
// can never be written as given, and leaving it out would send the message
// to fewer people than the user chose: the send and reply commands refuse
// the whole message instead, so the builder below never meets one.
bool recipient_holds_line_break(const CommunicationsEmailRecipientInput& recipient);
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
