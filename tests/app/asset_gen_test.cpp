// The build step that turns the interface's output folder into the asset
// table: every file under its path, one hash per script, and the hashes of
// a page's inline scripts and styles (a script with a source is not inline).
#include <gtest/gtest.h>

#include <spawn.h>
#include <sodium.h>
#include <sys/wait.h>

#include <regex>

#include "support/csp_hash.h"
#include "support/temp_dir.h"

namespace tovemar::testing {
namespace {

int run_generator(const std::filesystem::path& in, const std::filesystem::path& out) {
  const std::string bin = TOVEMAR_ASSET_GEN_BIN;
  const std::string in_arg = in.string();
  const std::string out_arg = out.string();
  char* argv[] = {const_cast<char*>(bin.c_str()), const_cast<char*>(in_arg.c_str()), const_cast<char*>(out_arg.c_str()),
                  nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The quoted texts of one generated array.
std::vector<std::string> strings_of(const std::string& source, const std::string& array) {
  const auto start = source.find(array);
  const auto end = source.find("nullptr}", start);
  std::vector<std::string> out;
  const std::string part = source.substr(start, end - start);
  const std::regex quoted(R"re("((?:[^"\\]|\\.)*)")re");
  for (auto it = std::sregex_iterator(part.begin(), part.end(), quoted); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

TEST(AppAssetGenerator, PathsScriptHashesAndInlineHashes) {
  ASSERT_GE(sodium_init(), 0);
  TempDir dist;
  TempDir build;
  const std::string page =
      "<!doctype html><html><head><title>Tovemar</title>"
      "<script type=\"module\"\tsrc=\"/assets/app.js\"></script>"
      "<script data-src=\"x\">start()</script>"
      "<STYLE>body{margin:0}</STYLE>"
      "<script\nsrc=/assets/other.mjs></script>"
      "</head><body><div id=\"root\"></div></body></html>";
  write_file(dist.path() / "index.html", page);
  write_file(dist.path() / "assets" / "app.js", "console.log(1)\n");
  write_file(dist.path() / "assets" / "other.mjs", "export {}\n");
  write_file(dist.path() / "assets" / "app.css", "p{}\n");
  const auto out = build.path() / "table.cpp";
  ASSERT_EQ(run_generator(dist.path(), out), 0);
  const std::string source = read_file(out);

  for (const char* path : {"\"/index.html\"", "\"/assets/app.js\"", "\"/assets/other.mjs\"", "\"/assets/app.css\""}) {
    EXPECT_NE(source.find(path), std::string::npos) << path;
  }
  auto scripts = strings_of(source, "kEmbeddedScriptHashes[]");
  std::sort(scripts.begin(), scripts.end());
  std::vector<std::string> expected{csp_hash_source("console.log(1)\n"), csp_hash_source("export {}\n")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(scripts, expected);
  // Only the inline script and the style: the two scripts with a source
  // bring no hash of their empty bodies.
  EXPECT_EQ(strings_of(source, "kPageHashes0[]"),
            (std::vector<std::string>{"script " + csp_hash_source("start()"),
                                      "style " + csp_hash_source("body{margin:0}")}));

  // Run again on the same folder: the table is left as it was.
  const auto written = std::filesystem::last_write_time(out);
  ASSERT_EQ(run_generator(dist.path(), out), 0);
  EXPECT_EQ(std::filesystem::last_write_time(out), written);
}

}  // namespace
}  // namespace tovemar::testing
