// Invoice changes survive a host killed at any moment: every answered create
// and patch is stored with its outbox row, and no invoice differs from what
// its outbox rows say, whatever instant the kill lands on.
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "db/db_test_support.h"
#include "support/answers.h"
#include "support/headless.h"
#include "support/signed_in_host.h"
#include "support/temp_dir.h"

namespace tovemar::invoices {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;
using testing::ok;
using testing::TempDir;

constexpr const char* kWs = testing::kServerWorkspace;
constexpr int kSeeds = 5;
constexpr int kPerKind = 8;

class InvoicesHeadlessKills : public ::testing::Test, protected testing::SignedInHome {
 protected:
  std::int64_t count(const std::string& sql) { return testing::query_int(user_db(), sql); }


  // One round's lines: creates and patches of the seeded invoices, mixed.
  std::vector<json> lines(int round, std::mt19937& rng) {
    std::vector<json> out;
    for (int i = 0; i < kPerKind; ++i) {
      const std::string c = "c" + std::to_string(round) + "-" + std::to_string(i);
      out.push_back({{"id", c},
                     {"cmd", "workspace_invoice_create"},
                     {"args", {{"input", {{"direction", "incoming"}, {"currency", "SEK"}, {"totalMinor", i}, {"notes", c}}}}}});
      const std::string p = "p" + std::to_string(round) + "-" + std::to_string(i);
      out.push_back({{"id", p},
                     {"cmd", "workspace_invoice_patch"},
                     {"args", {{"invoiceId", seeds[std::uniform_int_distribution<int>(0, kSeeds - 1)(rng)]},
                               {"input", {{"notes", p}}}}}});
    }
    std::shuffle(out.begin(), out.end(), rng);
    return out;
  }

  // Every answered change is stored with its row, and every invoice has one
  // create row and holds what its newest row says.
  void expect_whole(const std::string& when) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_invoices i WHERE (SELECT COUNT(*) FROM outbox o WHERE "
                    "o.entity = 'invoice' AND o.entity_id = i.id AND o.op = 'create') <> 1"),
              0)
        << when;
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox o WHERE o.entity = 'invoice' AND NOT EXISTS "
                    "(SELECT 1 FROM workspace_invoices i WHERE i.id = o.entity_id)"),
              0)
        << when;
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_invoices i WHERE i.notes IS NOT (SELECT "
                    "json_extract(o.payload_json, '$.notes') FROM outbox o WHERE o.entity = 'invoice' AND "
                    "o.entity_id = i.id ORDER BY o.rowid DESC LIMIT 1)"),
              0)
        << when;
    for (const auto& [token, invoice] : answered) {
      EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE entity = 'invoice' AND entity_id = '" + invoice +
                      "' AND json_extract(payload_json, '$.notes') = '" + token + "'"),
                1)
          << when << ": the answered change " << token << " of " << invoice << " is lost";
    }
  }

  std::vector<std::string> seeds;
  std::map<std::string, std::string> answered;  // token -> invoice id
};

TEST_F(InvoicesHeadlessKills, EveryAnsweredChangeKeepsItsOutboxRow) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  {
    auto host = start();
    activate_server_workspace(*host, testing::kServerWorkspaceBootstrapped);
    for (int i = 0; i < kSeeds; ++i) {
      const std::string token = "seed-" + std::to_string(i);
      const json made = ok(*host, "workspace_invoice_create",
                           {{"input", {{"direction", "outgoing"}, {"currency", "EUR"}, {"totalMinor", 1}, {"notes", token}}}});
      seeds.push_back(made["id"]);
      answered[token] = made["id"];
    }
  }

  // How long one round takes unkilled (a sanitizer build on a loaded machine
  // is many times slower): the kills are spread over that time.
  std::chrono::milliseconds span{0};
  {
    auto host = start();
    const auto began = std::chrono::steady_clock::now();
    for (const auto& line : lines(0, rng)) {
      const json a = host->call(line["cmd"], line["args"]);
      ASSERT_EQ(a["ok"], true) << a.dump();
      answered[line["id"]] = a["result"]["id"];
    }
    span = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  }
  expect_whole("after the timed round");

  constexpr int kRounds = 10;
  std::size_t answered_before_kills = answered.size();
  for (int round = 1; round <= kRounds; ++round) {
    auto host = start();
    for (const auto& line : lines(round, rng)) host->send_line(line.dump());
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(std::uniform_int_distribution<int>(0, static_cast<int>(span.count()) + 20)(rng));
    // The answers read before the kill are the changes the interface was
    // told are done.
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const auto message = host->read_message(left);
      if (!message) break;
      if (!message->contains("id") || !(*message)["id"].is_string()) continue;
      ASSERT_EQ((*message)["ok"], true) << message->dump();
      answered[(*message)["id"]] = (*message)["result"]["id"];
    }
    host->kill_hard();
    expect_whole("after round " + std::to_string(round));
  }

  // A last run unkilled: the host opens the database again and the commands
  // still answer.
  auto host = start();
  const json list = ok(*host, "workspace_invoices_list", {{"workspaceId", kWs}});
  EXPECT_EQ(static_cast<std::int64_t>(list.size()), count("SELECT COUNT(*) FROM workspace_invoices"));
  const json again = ok(*host, "workspace_invoice_patch", {{"invoiceId", seeds[0]}, {"input", {{"notes", "last"}}}});
  EXPECT_EQ(again["notes"], "last");
  answered["last"] = seeds[0];
  expect_whole("at the end");
  std::fprintf(stderr, "invoice changes answered during %d killed rounds: %zu (a round takes %lld ms)\n", kRounds,
               answered.size() - answered_before_kills - 1, static_cast<long long>(span.count()));
}

}  // namespace
}  // namespace tovemar::invoices
