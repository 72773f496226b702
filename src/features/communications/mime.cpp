// Building the plain-text message and decoding base64url body data.
#include "features/communications/mime.h"

#include <sodium.h>

#include "util/text.h"

namespace tovemar::communications {

TOVEMAR_RECORD_DEFINE(CommunicationsEmailRecipientInput)

namespace {

bool holds_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Received headers (In-Reply-To, References) and the subject go into header
// lines: a line break in them would add headers of the sender's choosing.
std::string single_line(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return std::string(text::trim(out));
}

std::string normalize_line_breaks(std::string_view body) {
  std::string lf;
  lf.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r') {
      lf.push_back('\n');
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else {
      lf.push_back(body[i]);
    }
  }
  std::string out;
  out.reserve(lf.size() + lf.size() / 16);
  for (char c : lf) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

std::string encode_base64url(std::string_view bytes) {
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> normalize_recipient_address(const CommunicationsEmailRecipientInput& recipient) {
  const std::string_view email = text::trim(recipient.email);
  if (email.empty() || email.find('@') == std::string_view::npos || holds_line_break(email)) return std::nullopt;
  std::string address(email);
  for (char& c : address) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string_view name = recipient.name ? text::trim(*recipient.name) : std::string_view();
  if (holds_line_break(name)) return std::nullopt;
  if (name.empty()) return address;
  std::string doubled;
  for (char c : name) {
    if (c == '\\') doubled.push_back('\\');
    doubled.push_back(c);
  }
  std::string escaped;
  for (char c : doubled) {
    if (c == '"') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return "\"" + escaped + "\" <" + address + ">";
}

bool recipient_holds_line_break(const CommunicationsEmailRecipientInput& recipient) {
  return holds_line_break(text::trim(recipient.email)) ||
         (recipient.name && holds_line_break(text::trim(*recipient.name)));
}

std::vector<std::string> collect_recipient_addresses(const std::vector<CommunicationsEmailRecipientInput>& recipients) {
  std::vector<std::string> out;
  for (const auto& r : recipients) {
    if (auto address = normalize_recipient_address(r)) out.push_back(std::move(*address));
  }
  return out;
}

std::optional<std::string> join_recipient_addresses(const std::vector<CommunicationsEmailRecipientInput>& recipients) {
  const auto addresses = collect_recipient_addresses(recipients);
  if (addresses.empty()) return std::nullopt;
  std::string out;
  for (const auto& a : addresses) {
    if (!out.empty()) out += ", ";
    out += a;
  }
  return out;
}

std::string build_mime_message(const MimeMessageInput& input) {
  std::vector<std::string> lines;
  lines.push_back("To: " + join_recipient_addresses(input.to).value_or("undisclosed-recipients:;"));
  lines.push_back("Subject: " + single_line(input.subject));
  lines.emplace_back("MIME-Version: 1.0");
  lines.emplace_back("Content-Type: text/plain; charset=UTF-8");
  lines.emplace_back("Content-Transfer-Encoding: 8bit");
  if (auto cc = join_recipient_addresses(input.cc)) lines.push_back("Cc: " + *cc);
  if (auto bcc = join_recipient_addresses(input.bcc)) lines.push_back("Bcc: " + *bcc);
  if (input.in_reply_to) {
    if (auto v = single_line(*input.in_reply_to); !v.empty()) lines.push_back("In-Reply-To: " + v);
  }
  if (input.references) {
    if (auto v = single_line(*input.references); !v.empty()) lines.push_back("References: " + v);
  }
  std::string message;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) message += "\r\n";
    message += lines[i];
  }
  message += "\r\n\r\n";
  message += normalize_line_breaks(input.body);
  return encode_base64url(message);
}

std::optional<std::string> decode_base64url(std::string_view text) {
  std::string out;
  unsigned buffer = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') continue;
    const int v = base64url_value(c);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    if (++count == 4) {
      out.push_back(static_cast<char>((buffer >> 16) & 0xFF));
      out.push_back(static_cast<char>((buffer >> 8) & 0xFF));
      out.push_back(static_cast<char>(buffer & 0xFF));
      buffer = 0;
      count = 0;
    }
  }
  if (count == 3) {
    out.push_back(static_cast<char>((buffer >> 10) & 0xFF));
    out.push_back(static_cast<char>((buffer >> 2) & 0xFF));
  } else if (count == 2) {
    out.push_back(static_cast<char>((buffer >> 4) & 0xFF));
  }
  return out;
}

}  // namespace tovemar::communications
