/*
 * Serves POST "/sync" by parsing the body, letting handle() log it and pick a script, and copying
 * that script's reply into the HTTP response. A queued script is used once and before the
 * fallback, which starts as ack_all(). The server's handler and the test's own calls share the
 * log, queue, fallback, acknowledged ids and cursor, so mutex_ guards them.
 */
#include "sync/fake_sync_backend.h"

#include <httplib.h>

namespace tovemar::testing {

FakeSyncBackend::FakeSyncBackend() {
  fallback_ = [this](const nlohmann::json& request) { return ack_all(request); };
  server_.server().Post("/sync", [this](const httplib::Request& req, httplib::Response& res) {
    // With exceptions off, a malformed body becomes a discarded value, which is still logged;
    // push_counts() skips it because it is no object.
    auto parsed = nlohmann::json::parse(req.body, nullptr, false);
    const FakeReply reply = handle(parsed);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(reply.body, "application/json");
  });
  // Started last, so no request can arrive before the fallback and the route exist.
  server_.start();
}

void FakeSyncBackend::push_reply(Script script) {
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(script));
}

void FakeSyncBackend::push_reply(FakeReply reply) {
  push_reply([reply](const nlohmann::json&) { return reply; });
}

void FakeSyncBackend::set_default(Script script) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(script);
}

std::vector<nlohmann::json> FakeSyncBackend::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::map<std::string, int> FakeSyncBackend::push_counts() const {
  std::map<std::string, int> out;
  for (const auto& r : requests()) {
    if (!r.is_object()) continue;
    for (const auto& m : r["push"]["mutations"]) ++out[m["mutationId"].get<std::string>()];
  }
  return out;
}

FakeReply FakeSyncBackend::handle(const nlohmann::json& request) {
  // The script is taken out under the lock but run after it is released: ack_all() locks the same
  // non-recursive mutex and would deadlock otherwise.
  Script script;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (!queued_.empty()) {
      script = std::move(queued_.front());
      queued_.pop_front();
    } else {
      script = fallback_;
    }
  }
  return script(request);
}

FakeReply FakeSyncBackend::ack_all(const nlohmann::json& request) {
  nlohmann::json acks = nlohmann::json::array();
  std::int64_t cursor = 0;
  {
    std::lock_guard lock(mutex_);
    for (const auto& m : request["push"]["mutations"]) {
      const std::string id = m["mutationId"];
      // insert() reports false for an id already in the set, so a second push of "m1" is answered
      // "duplicate".
      const bool again = !acked_.insert(id).second;
      acks.push_back({{"mutationId", id}, {"status", again ? "duplicate" : "applied"}});
    }
    cursor = ++cursor_;
  }
  return FakeReply{200, answer(acks, cursor), {}};
}

std::string FakeSyncBackend::answer(const nlohmann::json& acks, const nlohmann::json& cursor,
                                    const nlohmann::json& changes, bool has_more) {
  return nlohmann::json{{"serverTime", "2026-01-01T00:00:00Z"},
                        {"ack", acks},
                        {"pull", {{"changes", changes}, {"nextCursor", cursor}, {"hasMore", has_more}}}}
      .dump();
}

}  // namespace tovemar::testing
