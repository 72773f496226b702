// What a host call answered, for tests that expect it to succeed or fail:
// the result of an ok answer, the error of a failed one. A wrong answer fails
// the test with the command, its arguments and the whole answer.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/headless.h"

namespace tovemar::testing {

// The result of a call that must be answered ok.
inline nlohmann::json ok(HeadlessProcess& host, const std::string& cmd,
                         const nlohmann::json& args = nlohmann::json::object()) {
  const auto answer = host.call(cmd, args);
  EXPECT_EQ(answer["ok"], true) << cmd << " " << args.dump() << " -> " << answer.dump();
  return answer.value("result", nlohmann::json());
}

// The error text of a call that must fail; the whole answer when the error
// is not a text, so a comparison with a text still shows what came.
inline std::string error(HeadlessProcess& host, const std::string& cmd,
                         const nlohmann::json& args = nlohmann::json::object()) {
  const auto answer = host.call(cmd, args);
  EXPECT_EQ(answer["ok"], false) << cmd << " " << args.dump() << " -> " << answer.dump();
  const auto it = answer.find("error");
  return it != answer.end() && it->is_string() ? it->get<std::string>() : answer.dump();
}

}  // namespace tovemar::testing
