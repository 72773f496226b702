// Libraries that only some commands need are opened by the first of them,
// not by the dynamic loader at every start: the host answers its first
// request without them mapped, and maps them when a command reaches them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/headless.h"
#include "support/temp_dir.h"

namespace tovemar::testing {
namespace {

bool maps_library(pid_t pid, const std::string& name) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

TEST(HostStartupLibraries, NetworkAndPictureLibrariesWaitForTheirFirstUse) {
  TempDir home;
  HeadlessProcess host(home.path().string());
  ASSERT_EQ(host.call("db_check_recovery")["ok"], true);
  for (const char* library : {"libcurl.so", "libgdk_pixbuf", "libgio-2.0", "libssl.so"}) {
    EXPECT_FALSE(maps_library(host.pid(), library)) << library << " mapped at start";
  }
  // A request to a closed loopback port: answered with the transport's
  // error, through the library opened for it.
  const auto answer = host.call(
      "backend_http_request", {{"input", {{"baseUrl", "http://127.0.0.1:9"}, {"path", "/x"}, {"method", "GET"}}}});
  EXPECT_EQ(answer["ok"], false) << answer.dump();
  EXPECT_TRUE(maps_library(host.pid(), "libcurl.so"));
}

}  // namespace
}  // namespace tovemar::testing
