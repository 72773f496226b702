// The outgoing plain-text message: header lines and their order, recipient
// formatting, line breaks, no header or recipient smuggled in through a line
// break, a NUL or an address list, and the base64url decoder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "features/communications/mime.h"
#include "json/json.h"

namespace tovemar::communications {
namespace {

using R = CommunicationsEmailRecipientInput;
using namespace std::string_literals;

std::string decoded(const MimeMessageInput& input) {
  const std::string raw = build_mime_message(input);
  EXPECT_EQ(raw.find_first_of("=+/\r\n"), std::string::npos) << raw;
  const auto bytes = decode_base64url(raw);
  EXPECT_TRUE(bytes);
  return bytes.value_or("");
}

constexpr const char* kFixed =
    "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n";

TEST(CommunicationsMime, RecipientFormatting) {
  struct Case {
    R in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {{"  Anna@Example.SE ", std::nullopt}, "anna@example.se"},
      {{"anna@example.se", "  "}, "anna@example.se"},
      {{"\u00a0ÅSA@x.se\u3000", " Åsa "}, "\"Åsa\" <Åsa@x.se>"},
      {{"a@x.se", R"(Say "hi" \o/)"}, R"("Say \"hi\" \\o/" <a@x.se>)"},
      {{"no-at-sign", "N"}, std::nullopt},
      {{"   ", std::nullopt}, std::nullopt},
      {{"a@x.se\r\nBcc: spy@evil.se", std::nullopt}, std::nullopt},
      {{"a@x.se", "Anna\nBcc: spy@evil.se"}, std::nullopt},
      {{"\r\na@x.se\r\n", "Anna\r\n"}, "\"Anna\" <a@x.se>"},
      {{"a@x.se, spy@evil.se", std::nullopt}, std::nullopt},
      {{"a@x.se>, <spy@evil.se", "Anna"}, std::nullopt},
      {{"a@x.se\0spy@evil.se"s, std::nullopt}, std::nullopt},
      {{"Anna <A@x.se>", std::nullopt}, "anna <a@x.se>"},
      {{"\"Lind, Anna\" <a@x.se>", std::nullopt}, "\"lind, anna\" <a@x.se>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_recipient_address(c.in), c.out) << c.in.email;
  }
  EXPECT_EQ(join_recipient_addresses({{"b@x.se", std::nullopt}, {"bad", std::nullopt}, {"b@x.se", "B"}}),
            "b@x.se, \"B\" <b@x.se>");
  EXPECT_EQ(join_recipient_addresses({{"bad", std::nullopt}}), std::nullopt);

  const auto read = json::from_value<R>(nlohmann::json::parse(R"({"email":"a@x.se","extra":1})"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->name, std::nullopt);
  EXPECT_FALSE(json::from_value<R>(nlohmann::json::parse(R"({"name":"A"})")));
}

TEST(CommunicationsMime, WholeMessages) {
  MimeMessageInput empty;
  empty.subject = "   ";
  empty.in_reply_to = " ";
  EXPECT_EQ(decoded(empty), std::string("To: undisclosed-recipients:;\r\nSubject: \r\n") + kFixed + "\r\n");

  MimeMessageInput reply;
  reply.to = {{"bad", std::nullopt}};
  reply.cc = {{"C@x.se", "Cee"}};
  reply.bcc = {{"d@x.se", std::nullopt}, {"e@x.se", std::nullopt}};
  reply.subject = "  Re: Möte ";
  reply.body = "one\r\ntwo\nthree\rfour";
  reply.in_reply_to = " <m-1@x.se> ";
  reply.references = "<m-0@x.se> <m-1@x.se>";
  EXPECT_EQ(decoded(reply), std::string("To: undisclosed-recipients:;\r\nSubject: Re: Möte\r\n") + kFixed +
                                "Cc: \"Cee\" <c@x.se>\r\nBcc: d@x.se, e@x.se\r\nIn-Reply-To: <m-1@x.se>\r\n"
                                "References: <m-0@x.se> <m-1@x.se>\r\n\r\none\r\ntwo\r\nthree\r\nfour");
}

TEST(CommunicationsMime, LineBreaksNulsAndListsInHeaderValuesAddNoHeaderOrRecipient) {
  MimeMessageInput input;
  input.to = {{"a@x.se", std::nullopt}, {"b@x.se\r\nBcc: spy@evil.se", std::nullopt}};
  input.bcc = {{"b@x.se, spy@evil.se", std::nullopt}};
  input.subject = "Hello\r\nBcc: spy@evil.se\0"s;
  input.in_reply_to = "<m@x.se>\nBcc: spy@evil.se\0<n@x.se>"s;
  input.references = "\0<r@x.se>\r"s;
  input.body = "Bcc: in the body is fine";
  const std::string message = decoded(input);
  EXPECT_EQ(message, std::string("To: a@x.se\r\nSubject: Hello  Bcc: spy@evil.se\r\n") + kFixed +
                         "In-Reply-To: <m@x.se> Bcc: spy@evil.se <n@x.se>\r\nReferences: <r@x.se>\r\n\r\n"
                         "Bcc: in the body is fine");
}

TEST(CommunicationsMime, DecodingBase64url) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"", ""},
      {"SGk", "Hi"},
      {"SGk=", "Hi"},
      {"S=Gk", "Hi"},
      {"SA", "H"},
      {"SGVsbG8", "Hello"},
      {"SGVsbA", "Hell"},
      {"SGVsbAx", "Hel" "l\x0c"},
      {"SGVsb", "Hel"},  // a final lone symbol is dropped
      {"-_-_", "\xfb\xff\xbf"},
      {"SG k", std::nullopt},
      {"SG+k", std::nullopt},
      {"SG/k", std::nullopt},
      {"SGk\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64url(c.in), c.out) << c.in;

  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  MimeMessageInput input;
  input.body = all.substr(14);  // no CR or LF, which the message rewrites
  EXPECT_EQ(decoded(input).substr(decoded(input).size() - input.body.size()), input.body);
}

}  // namespace
}  // namespace tovemar::communications
