// A loopback stand-in for the backend's GET "/sync/bootstrap": it answers
// the scripted replies in order (a 500 once they run out) and keeps the log
// of every request on the server side.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_server.h"
#include "sync/fake_sync_backend.h"

namespace tovemar::testing {

class FakeBootstrapBackend {
 public:
  FakeBootstrapBackend();
  std::string origin() const { return server_.origin(); }

  void push_reply(FakeReply reply);
  // Every later request gets this reply (the script never runs out).
  void repeat(FakeReply reply);
  // Once the queue is empty, answers each request from its page token
  // ("" for the first page); runs on the server's thread.
  void set_script(std::function<FakeReply(const std::string& page_token)> script);
  std::vector<SeenRequest> seen() const { return server_.seen(); }

  // One page body.
  static std::string page(const std::string& workspace_id, const nlohmann::json& cursor,
                          const nlohmann::json& snapshot, const std::optional<std::string>& next_page_token = {});

 private:
  mutable std::mutex mutex_;
  std::deque<FakeReply> queued_;
  std::optional<FakeReply> repeated_;
  std::function<FakeReply(const std::string&)> script_;
  LoopbackServer server_;
};

}  // namespace tovemar::testing
