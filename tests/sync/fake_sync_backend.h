// A loopback stand-in for the backend's POST "/sync": it keeps a log of
// every request on the server side and answers as the test scripts it. By
// default it acknowledges every pushed mutation as applied and pulls nothing,
// handing out increasing cursors.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_server.h"

namespace tovemar::testing {

struct FakeReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class FakeSyncBackend {
 public:
  using Script = std::function<FakeReply(const nlohmann::json& request)>;

  FakeSyncBackend();
  std::string origin() const { return server_.origin(); }

  // Answers the next requests in order; the default answer afterwards.
  void push_reply(Script script);
  void push_reply(FakeReply reply);
  // Replaces the default answer.
  void set_default(Script script);

  // Every request body received, parsed, in arrival order.
  std::vector<nlohmann::json> requests() const;
  std::vector<SeenRequest> seen() const { return server_.seen(); }
  // How often each mutation id was pushed.
  std::map<std::string, int> push_counts() const;

  // The default answer: every pushed mutation acknowledged as applied (or
  // as a duplicate when it was acknowledged before).
  FakeReply ack_all(const nlohmann::json& request);

  static std::string answer(const nlohmann::json& acks, const nlohmann::json& cursor = 1,
                            const nlohmann::json& changes = nlohmann::json::array(), bool has_more = false);

 private:
  FakeReply handle(const nlohmann::json& request);

  mutable std::mutex mutex_;
  std::deque<Script> queued_;
  Script fallback_;
  std::vector<nlohmann::json> requests_;
  std::set<std::string> acked_;
  std::int64_t cursor_ = 0;
  LoopbackServer server_;
};

}  // namespace tovemar::testing
