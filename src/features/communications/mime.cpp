// Building the plain-text message and decoding base64url body data.
#include "features/communications/mime.h"

#include <sodium.h>

#include <algorithm>
#include <span>

#include "util/text.h"

namespace tovemar::communications {

TOVEMAR_RECORD_DEFINE(CommunicationsEmailRecipientInput)

namespace {

// C0 controls, DEL and the C1 controls: none has a place in an address or
// a display name, and a mail system may cut the header at a NUL or read a
// line break into one of the others.
bool holds_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = text::decode_utf8(s, i);
    i += d.len;
    if (d.valid && (d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F))) return true;
  }
  return false;
}

// The pieces of an address header that decide how many addresses it names;
// white space and comments separate pieces and are dropped.
enum class Piece { Atom, Quoted, Literal, Dot, At, Open, Close, Separator };

// None when a quoted text, comment or "[...]" is left open, or a ")" stands
// alone: the reader cannot tell where the address ends.
std::optional<std::vector<Piece>> address_pieces(std::string_view s) {
  constexpr std::string_view kSpecials = "()<>[]:;@\\,.\" \t";
  std::vector<Piece> out;
  std::size_t i = 0;
  // Past the closing character of a quoted text or literal opened at i.
  const auto skip_quoted = [&](char close) {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == close) {
        ++i;
        return true;
      } else if (close == ']' && s[i] == '[') {
        return false;
      }
    }
    return false;
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == '(') {
      int depth = 0;
      for (; i < s.size(); ++i) {
        if (s[i] == '\\') {
          ++i;
        } else if (s[i] == '(') {
          ++depth;
        } else if (s[i] == ')' && --depth == 0) {
          break;
        }
      }
      if (i >= s.size()) return std::nullopt;
      ++i;
    } else if (c == '"') {
      if (!skip_quoted('"')) return std::nullopt;
      out.push_back(Piece::Quoted);
    } else if (c == '[') {
      if (!skip_quoted(']')) return std::nullopt;
      out.push_back(Piece::Literal);
    } else if (c == ')') {
      return std::nullopt;
    } else if (kSpecials.find(c) != std::string_view::npos) {
      switch (c) {
        case '.': out.push_back(Piece::Dot); break;
        case '@': out.push_back(Piece::At); break;
        case '<': out.push_back(Piece::Open); break;
        case '>': out.push_back(Piece::Close); break;
        default: out.push_back(Piece::Separator); break;  // "," ";" ":" and a stray "\" or "]"
      }
      ++i;
    } else {
      while (i < s.size() && kSpecials.find(s[i]) == std::string_view::npos) ++i;
      out.push_back(Piece::Atom);
    }
  }
  return out;
}

// Words (atoms, or quoted texts where `quoted_words`) joined by dots: at
// least one word and never two words side by side. Extra dots are let
// through, as some providers hand out such local parts.
bool dotted_words(std::span<const Piece> pieces, bool quoted_words) {
  bool any_word = false;
  bool after_word = false;
  for (const Piece p : pieces) {
    if (p == Piece::Dot) {
      after_word = false;
      continue;
    }
    if (p != Piece::Atom && !(quoted_words && p == Piece::Quoted)) return false;
    if (after_word) return false;
    any_word = after_word = true;
  }
  return any_word;
}

// local "@" domain, the domain a dotted name or one "[...]" literal.
bool one_addr_spec(std::span<const Piece> pieces) {
  const auto at = std::ranges::find(pieces, Piece::At);
  if (at == pieces.end()) return false;
  const std::span<const Piece> domain(at + 1, pieces.end());
  return dotted_words({pieces.begin(), at}, true) &&
         ((domain.size() == 1 && domain[0] == Piece::Literal) || dotted_words(domain, false));
}

// Whether the header address names exactly one mailbox: a bare address, or
// a display name (words and dots, maybe none) before one address in angle
// brackets. A list, a group, two addresses side by side or something that
// is no address at all would reach other people than the one entry the user
// typed, or nobody.
bool names_one_mailbox(std::string_view address) {
  const auto pieces = address_pieces(address);
  if (!pieces) return false;
  const auto open = std::ranges::find(*pieces, Piece::Open);
  if (open == pieces->end()) return one_addr_spec(*pieces);
  if (pieces->back() != Piece::Close) return false;
  for (auto p = pieces->begin(); p != open; ++p) {
    if (*p != Piece::Atom && *p != Piece::Quoted && *p != Piece::Dot) return false;
  }
  return one_addr_spec({open + 1, pieces->end() - 1});
}

// Received headers (In-Reply-To, References) and the subject go into header
// lines: a line break in them would add headers of the sender's choosing,
// and a NUL may end the header early wherever it is read.
std::string single_line(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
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
  const std::string_view name = recipient.name ? text::trim(*recipient.name) : std::string_view();
  if (email.find('@') == std::string_view::npos || holds_control(email) || holds_control(name)) return std::nullopt;
  std::string address(email);
  for (char& c : address) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!name.empty()) {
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
    address = "\"" + escaped + "\" <" + address + ">";
  }
  // Checked as written, so an address that closes the angle brackets of the
  // name form early cannot add a second one.
  if (!names_one_mailbox(address)) return std::nullopt;
  return address;
}

bool recipient_is_refused(const CommunicationsEmailRecipientInput& recipient) {
  const std::string_view email = text::trim(recipient.email);
  if (holds_control(email) || (recipient.name && holds_control(text::trim(*recipient.name)))) return true;
  return !email.empty() && !normalize_recipient_address(recipient);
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
