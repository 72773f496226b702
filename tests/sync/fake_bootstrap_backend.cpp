/*
 * Answers bootstrap requests from three sources in a fixed order: the queue first, then the
 * repeated reply, then the script, and a 500 if none is set. Tests fill these from their own
 * thread while the server's thread reads them, so one mutex guards all three.
 */
#include "sync/fake_bootstrap_backend.h"

#include <httplib.h>

namespace tovemar::testing {

FakeBootstrapBackend::FakeBootstrapBackend() {
  server_.server().Get("/sync/bootstrap", [this](const httplib::Request& req, httplib::Response& res) {
    FakeReply reply{500, "", {}};
    std::function<FakeReply(const std::string&)> script;
    {
      std::lock_guard lock(mutex_);
      if (!queued_.empty()) {
        reply = queued_.front();
        queued_.pop_front();
      } else if (repeated_) {
        reply = *repeated_;
      } else {
        script = script_;
      }
    }
    // The script was copied under the lock but runs after its release, so it may itself queue
    // replies without a deadlock.
    if (script) reply = script(req.has_param("pageToken") ? req.get_param_value("pageToken") : std::string());
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(reply.body, "application/json");
  });
  // The route is registered before the server starts, so no request can arrive without a handler.
  server_.start();
}

void FakeBootstrapBackend::push_reply(FakeReply reply) {
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(reply));
}

void FakeBootstrapBackend::set_script(std::function<FakeReply(const std::string& page_token)> script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void FakeBootstrapBackend::repeat(FakeReply reply) {
  std::lock_guard lock(mutex_);
  repeated_ = std::move(reply);
}

std::string FakeBootstrapBackend::page(const std::string& workspace_id, const nlohmann::json& cursor,
                                       const nlohmann::json& snapshot, const std::optional<std::string>& next) {
  nlohmann::json body{{"workspaceId", workspace_id}, {"cursor", cursor}, {"snapshot", snapshot}};
  if (next) body["nextPageToken"] = *next;
  return body.dump();
}

}  // namespace tovemar::testing
