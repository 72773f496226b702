// The built-in configuration: the policy, the asset store and its protocol,
// and the permission table.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "config/app_config.h"
#include "support/csp_hash.h"

namespace tovemar::config {
namespace {

// Pins the values and rules of the built-in configuration in separate tests that share no state.
// The record from build_app_context holds the directive list that render_csp turns into policy
// text, and apply_csp_to_html merges nonces and hashes into such a list for one page. serve_asset
// looks paths up in an EmbeddedAssets store and attaches the policy to HTML answers. The
// permission table is the input of the platform-call and opener checks, which are probed with
// accepted and refused cases.
TEST(AppConfig, RecordAndPolicy) {
  const auto config = build_app_context(EmbeddedAssets());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->identifier, "cloud.oderin.tovemar");
  EXPECT_EQ(config->product_name, "Tovemar");
  EXPECT_EQ(config->package.version.major, 0u);
  EXPECT_EQ(config->package.version.minor, 3u);
  EXPECT_EQ(config->package.version.patch, 18u);
  EXPECT_EQ(config->dev_url.port, 1420);
  const auto& window = config->main_window;
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.url, "index.html");
  EXPECT_EQ(window.title, "Tovemar");
  EXPECT_EQ(window.width, 360);
  EXPECT_EQ(window.height, 560);
  EXPECT_FALSE(window.visible);
  EXPECT_FALSE(window.position || window.min_size || window.max_size || window.center);
  EXPECT_TRUE(window.resizable && window.decorations && window.shadow && window.drag_drop && window.scripts);
  EXPECT_FALSE(window.always_on_top || window.skip_taskbar || window.transparent || window.https_scheme ||
               window.incognito || window.zoom_hotkeys);
  EXPECT_EQ(std::vector<int>(window.background_rgba, window.background_rgba + 4), (std::vector<int>{11, 13, 18, 255}));
  EXPECT_FALSE(config->security.asset_protocol_enabled);
  EXPECT_TRUE(config->security.asset_protocol_scope.empty());
  EXPECT_FALSE(config->security.separate_dev_policy);
  EXPECT_EQ(config->default_window_icon.size(), 4096u);
  EXPECT_EQ(config->default_window_icon[3], 0) << "a transparent corner";
  EXPECT_EQ(config->updater_settings_json.find("{\"endpoints\":["), 0u);
  // npos is the largest size_t, so this comparison fails when "pubkey" is missing as well as when
  // it comes after "windows".
  EXPECT_LT(config->updater_settings_json.find("\"pubkey\""), config->updater_settings_json.find("\"windows\""));

  const std::string csp = render_csp(config->csp);
  std::vector<std::string> names;
  for (const auto& d : config->csp) names.push_back(d.name);
  // The order counts too: the checks below read csp[4], the fifth name here, as connect-src.
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "style-src", "img-src", "connect-src",
                                             "font-src", "object-src", "base-uri"}));
  EXPECT_NE(csp.find("; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src"), std::string::npos) << csp;
  EXPECT_NE(csp.find("object-src 'none'; base-uri 'self'"), std::string::npos) << csp;
  // Connections: the backend over https and wss, the release host over
  // https, each an origin without path or port.
  const auto& connect = config->csp[4].sources;
  ASSERT_EQ(connect.size(), 4u);
  EXPECT_EQ(connect[0], "'self'");
  EXPECT_EQ(connect[1].rfind("https://", 0), 0u);
  EXPECT_EQ(connect[2], "wss://" + connect[1].substr(8));
  EXPECT_EQ(connect[3].rfind("https://", 0), 0u);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(connect[i].find_first_of("/:", connect[i].find("//") + 2), std::string::npos) << connect[i];
  }
  EXPECT_EQ(url_host("https://user@api.example.com:8443/v1?x#y"), "api.example.com");
  EXPECT_FALSE(url_host("no-scheme"));

  EXPECT_FALSE(parse_semver("0.3"));
  EXPECT_FALSE(parse_semver("v0.3.18"));
  EXPECT_FALSE(parse_dev_url("localhost:1420"));
}

TEST(AppConfig, NoncesAndHashesMergeIntoThePolicy) {
  // The list has no style-src and its script-src has no 'self', so both must come from the merge.
  const std::vector<CspDirective> directives{{"script-src", {"'unsafe-eval'"}}, {"object-src", {"'none'"}}};
  std::string html = std::string("<script nonce=\"") + std::string(kScriptNoncePlaceholder) + "\"></script><style nonce=\"" +
                     std::string(kStyleNoncePlaceholder) + "\"></style>";
  const auto out = apply_csp_to_html(html, directives, {"'sha256-A='"}, {"'sha256-B='"});
  EXPECT_EQ(out.html.find(kScriptNoncePlaceholder), std::string::npos);
  // The nonce in the page is the one in the policy.
  const auto start = out.html.find("nonce=\"") + 7;
  // The script tag comes first in the page, so the first nonce found is the script's. The 7 added
  // above is the length of nonce= with its opening quote.
  const std::string nonce = out.html.substr(start, out.html.find('"', start) - start);
  EXPECT_FALSE(nonce.empty());
  EXPECT_TRUE(std::all_of(nonce.begin(), nonce.end(), ::isdigit));
  // The order within the directive is 'self', the configured sources, the nonce, then the hashes.
  // 'self' is put in only when something is added, as the unchanged policy at the end of this test
  // shows.
  EXPECT_NE(out.policy.find("script-src 'self' 'unsafe-eval' 'nonce-" + nonce + "' 'sha256-A='"), std::string::npos)
      << out.policy;
  // A directive that receives sources but is missing is created.
  EXPECT_NE(out.policy.find("; style-src 'self' 'nonce-"), std::string::npos) << out.policy;
  EXPECT_NE(out.policy.find("' 'sha256-B='"), std::string::npos) << out.policy;
  // Nothing to add: the policy stays as configured.
  EXPECT_EQ(apply_csp_to_html("<p></p>", directives, {}, {}).policy, "script-src 'unsafe-eval'; object-src 'none'");
}

TEST(AppConfig, TheStoreHashesEveryScriptOnce) {
  const EmbeddedAssets assets;
  const auto hashes = assets.script_hashes();
  // A multiset ignores the order but keeps the number of times a hash occurs, so a script left out
  // or hashed twice makes the comparison fail.
  std::multiset<std::string> expected;
  for (const auto& path : assets.paths()) {
    const auto content = assets.get(path);
    ASSERT_TRUE(content) << path;
    if (path.ends_with(".js")) expected.insert(testing::csp_hash_source(*content));
  }
  // Without this check two empty sets would compare equal and the test would pass on a store with
  // no scripts.
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(std::multiset<std::string>(hashes.begin(), hashes.end()), expected);
  const auto page = assets.page_hashes("/index.html");
  EXPECT_TRUE(page.scripts.empty());
  EXPECT_TRUE(page.styles.empty());
}

TEST(AppConfig, TheAssetProtocolFallsBackToTheIndexPage) {
  const EmbeddedAssets assets;
  const auto index = serve_asset(assets, "/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->path, "/index.html");
  EXPECT_EQ(index->mime_type, "text/html");
  EXPECT_NE(index->body.find("<title>Tovemar</title>"), std::string::npos);
  EXPECT_NE(index->body.find("id=\"root\""), std::string::npos);
  ASSERT_TRUE(index->content_security_policy);
  for (const auto& h : assets.script_hashes()) {
    EXPECT_NE(index->content_security_policy->find(h), std::string::npos) << h;
  }
  for (const char* path : {"/notes/42", "", "/assets/missing.js", "index"}) {
    const auto answer = serve_asset(assets, path);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->path, "/index.html") << path;
  }
  const auto script = serve_asset(assets, "/assets/index.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->mime_type, "text/javascript");
  EXPECT_FALSE(script->content_security_policy) << "only HTML carries the policy";
  // The lookup treats backslashes as slashes and supplies the leading slash, so this spelling
  // reaches "/assets/index.js".
  EXPECT_EQ(assets.get("assets\\index.js"), script->body);
}

TEST(AppConfig, FallbackOrderOnAFixtureStore) {
  // Brotli streams of "" and of "hi".
  static const unsigned char kEmpty[] = {0x06};
  static const unsigned char kHi[] = {0x8b, 0x00, 0x80, 0x68, 0x69, 0x03};
  const EmbeddedAssetEntry entries[] = {{"/docs.html", kHi, sizeof kHi}, {"/guide/index.html", kEmpty, 1}};
  const EmbeddedAssets no_index(entries, 2, nullptr, 0, nullptr, 0);
  // "/docs" is no entry itself and is found as "/docs.html"; "/guide" is found as
  // "/guide/index.html". A path that matches in no form falls to the root index page, which this
  // store lacks.
  EXPECT_EQ(serve_asset(no_index, "/docs")->path, "/docs.html");
  EXPECT_EQ(serve_asset(no_index, "/docs")->body, "hi");
  EXPECT_EQ(serve_asset(no_index, "/guide")->path, "/guide/index.html");
  EXPECT_FALSE(serve_asset(no_index, "/other")) << "no index page: not found";
  const unsigned char broken[] = {0xff, 0x00};
  EXPECT_FALSE(brotli_decompress(broken, sizeof broken));
}

TEST(AppConfig, PermissionTableAdmitsTheFiveWindowsForLocalPagesOnly) {
  const auto& table = permission_table();
  std::size_t entries = 0;
  // The 99 operations have 100 entries between them. is_minimized accounts for two, which leaves
  // 98 entries for the other 98 operations.
  for (const auto& [op, list] : table.allowed) entries += list.size();
  EXPECT_EQ(table.allowed.size(), 99u);
  EXPECT_EQ(entries, 100u);
  EXPECT_EQ(table.allowed.at("plugin:window|is_minimized").size(), 2u);
  EXPECT_TRUE(table.denied.empty());

  for (const auto& label : granted_window_labels()) {
    for (const auto& [op, list] : table.allowed) {
      EXPECT_TRUE(admit_platform_call(table, op, label, label, PageContext::Local)) << op << " " << label;
      EXPECT_FALSE(admit_platform_call(table, op, label, label, PageContext::Remote)) << op << " " << label;
    }
  }
  EXPECT_FALSE(admit_platform_call(table, "plugin:window|show", "other", "other", PageContext::Local));
  // The table's denied part is empty, so these are refused for want of a matching entry, not by an
  // explicit ban.
  for (const char* op : {"plugin:window|set_size", "plugin:window|set_position", "plugin:window|hide",
                         "plugin:window|minimize", "plugin:window|create", "plugin:notification|notify",
                         "plugin:global-shortcut|register", "plugin:updater|check"}) {
    const auto refused = admit_platform_call(table, op, "main", "main", PageContext::Local);
    ASSERT_FALSE(refused) << op;
    EXPECT_EQ(refused.error(), std::string(op) + " not allowed on window 'main'");
  }
  // The channel fetch passes without regard to window or origin: an unknown label and a remote
  // page are both admitted.
  EXPECT_TRUE(admit_platform_call(table, kChannelFetchOperation, "any", "any", PageContext::Remote));

  // Own commands: any window, only the application's own pages.
  EXPECT_TRUE(admit_own_command("app_quit", PageContext::Local));
  EXPECT_EQ(admit_own_command("app_quit", PageContext::Remote).error(),
            "Command app_quit not allowed from remote content");

  struct UrlCase {
    const char* url;
    bool allowed;
  };
  const UrlCase urls[] = {{"https://example.com", true}, {"mailto:a@example.com", true}, {"tel:+4612345", true},
                          {"http://example.com/x", true}, {"file:///etc/passwd", false}, {"ftp://example.com", false},
                          {"--help", false},              {"HTTPS://example.com", false}, {"javascript:alert(1)", false}};
  for (const auto& c : urls) EXPECT_EQ(opener_url_in_scope(table, c.url), c.allowed) << c.url;

  // Links a window may load in place: its own pages only, however the
  // address is spelled; everything else goes to the opener.
  const UrlCase pages[] = {
      {"index.html", true},
      {"/notes/42?x=1#top", true},
      {"", true},
      {"notes/a:b", true},
      {"http://tovemar.localhost", true},
      {"HTTP://Tovemar.Localhost/index.html", true},
      {"tovemar://localhost/x", true},
      {"https://example.com", false},
      {"//example.com/x", false},
      {"\\\\example.com/x", false},
      {"/\\example.com", false},
      {" \t//example.com", false},
      {"/\n/example.com", false},
      {"http://tovemar.localhost.example.com/", false},
      {"http://tovemar.localhost@example.com/", false},
      {"http://tovemar.localhost:8080/", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<p>", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : pages) EXPECT_EQ(is_application_page(c.url), c.allowed) << c.url;
}

// The pattern has to cover the whole text, so "main" does not match "mainx". "*" runs across
// slashes too, and "?" takes exactly one character: in "a?c*" against "abcdef" it takes "b" and
// "*" takes "def", while "ac" leaves it nothing.
TEST(AppConfig, GlobMatching) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "mainx"));
  EXPECT_TRUE(glob_match("https://*", "https://a/b"));
  EXPECT_TRUE(glob_match("a?c*", "abcdef"));
  EXPECT_FALSE(glob_match("a?c", "ac"));
}

}  // namespace
}  // namespace tovemar::config
