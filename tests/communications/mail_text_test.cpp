// The text rules of the e-mail item store: web addresses parsed and written
// back as browsers do, links found in a text, long links shortened, address
// headers split, folder names and badges.
#include <gtest/gtest.h>

#include "features/communications/email_items.h"
#include "features/communications/web_url.h"

namespace tovemar::communications {
namespace {

TEST(CommunicationsMailText, WebAddressesAreWrittenBackAsBrowsersDo) {
  struct Case {
    std::string input;
    std::optional<std::string> serialized;
  };
  const Case cases[] = {
      {"HTTP://Example.COM", "http://example.com/"},
      {"https://example.com:443/a/./b/../c", "https://example.com/a/c"},
      {"https://example.com/a/%2E%2e/b/.", "https://example.com/b/"},
      {"http://example.com:80", "http://example.com/"},
      {"http://example.com:8080", "http://example.com:8080/"},
      {"https://example.com:8080/x y?q=a b'#f g`", "https://example.com:8080/x%20y?q=a%20b%27#f%20g%60"},
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
      {"http://user:pa ss@host.example/", "http://user:pa%20ss@host.example/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433", "http://127.0.0.1/"},
      {"http://[2001:DB8:0:0:0:0:0:1]/x", "http://[2001:db8::1]/x"},
      {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
      {"https://bücher.example/", "https://xn--bcher-kva.example/"},
      {"https://ex%41mple.com/", "https://example.com/"},
      {"http://exa mple.com", std::nullopt},
      {"https://example.com:99999", std::nullopt},
      {"https://example.com:8a", std::nullopt},
      {"http://", std::nullopt},
      {"http://user@", std::nullopt},
      {"http://256.0.0.1/", std::nullopt},
      {"http://1.2.3.4.5/", std::nullopt},
      {"http://[1:2:3:4:5:6:7::8]/", std::nullopt},
      {"ftp://example.com/", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto url = parse_web_url(c.input);
    EXPECT_EQ(url ? std::optional(url->serialize()) : std::nullopt, c.serialized) << c.input;
  }
}

TEST(CommunicationsMailText, LinksAreFoundOnceInOrderAndAtMostTwelve) {
  using Links = std::vector<CommunicationsEmailLinkRecord>;
  EXPECT_EQ(find_links_in_text("See https://example.com. now"),
            (Links{{"https://example.com/", "https://example.com."}}));
  EXPECT_EQ(find_links_in_text("a https://x.example/p\r\nhttps://x.example/p (https://x.example/p)"),
            (Links{{"https://x.example/p", "https://x.example/p"}}));
  EXPECT_EQ(find_links_in_text("<https://example.com/x>"), (Links{{"https://example.com/x", "<https://example.com/x>"}}));
  EXPECT_TRUE(find_links_in_text("HTTPS://example.com https:// http:/x mailto:a@b").empty());
  std::string many;
  for (int i = 0; i < 13; ++i) many += "https://h" + std::to_string(i) + ".example/ ";
  const auto found = find_links_in_text(many);
  ASSERT_EQ(found.size(), 12u);
  EXPECT_EQ(found.front().url, "https://h0.example/");
  EXPECT_EQ(found.back().url, "https://h11.example/");
}

TEST(CommunicationsMailText, LongLinksAreShortenedForDisplay) {
  const std::string host = "abcdefg.com";  // 11 characters
  const std::string exactly72 = "https://" + host + "/" + std::string(52, 'a');
  ASSERT_EQ(exactly72.size(), 72u);
  EXPECT_EQ(shorten_link_word(exactly72), exactly72);
  const std::string long73 = "https://" + host + "/" + std::string(53, 'a');
  EXPECT_EQ(shorten_link_word(long73), "https://" + host + "/" + std::string(18, 'a') + "\u2026");
  EXPECT_EQ(shorten_link_word("(http://" + host + "/short/" + std::string(70, 'b') + "?q=1),"),
            "(https://" + host + "/short/bbbbbbbbbbbb\u2026),");
  EXPECT_EQ(shorten_link_word("https://" + host + "/?" + std::string(80, 'q')), "https://" + host);
  const std::string unparsable = "https://host.example:99999/" + std::string(60, 'c');
  EXPECT_EQ(shorten_link_word(unparsable), unparsable.substr(0, 56) + "\u2026");
  EXPECT_EQ(shorten_link_word("\"'()"), "\"'()");
  EXPECT_EQ(shorten_link_word("word"), "word");
}

TEST(CommunicationsMailText, AddressHeadersSplitIntoNameAndAddress) {
  EXPECT_EQ(parse_mailbox_address(" \"Ann Example\" <ann@example.com> "),
            (MailboxAddress{"Ann Example", "ann@example.com"}));
  EXPECT_EQ(parse_mailbox_address("<ann@example.com>"), (MailboxAddress{"ann@example.com", "ann@example.com"}));
  EXPECT_EQ(parse_mailbox_address("ann@example.com"), (MailboxAddress{"ann@example.com", "ann@example.com"}));
  EXPECT_EQ(parse_mailbox_address("a> b <c"), (MailboxAddress{"a> b <c", "a> b <c"}));
}

TEST(CommunicationsMailText, FoldersAndBadges) {
  EXPECT_EQ(normalize_email_folder(" SENT "), "sent");
  EXPECT_EQ(normalize_email_folder("DRAFT"), "draft");
  EXPECT_EQ(normalize_email_folder("Drafts"), "inbox");
  EXPECT_EQ(normalize_email_folder(""), "inbox");
  EXPECT_EQ(normalize_email_folder(std::nullopt), "inbox");
  EXPECT_EQ(build_email_badges("en", "draft", true, true), (std::vector<std::string>{"Unread", "Attachments", "Draft"}));
  EXPECT_EQ(build_email_badges("sv", "draft", true, true), (std::vector<std::string>{"Oläst", "Bilagor", "Utkast"}));
  EXPECT_EQ(build_email_badges("en", "inbox", false, false), std::vector<std::string>{});
}

}  // namespace
}  // namespace tovemar::communications
