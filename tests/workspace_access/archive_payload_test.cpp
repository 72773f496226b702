// The archive marker's payload: the exact text written and what reads back.
#include <gtest/gtest.h>

#include "workspace_access/archive_payload.h"

namespace tovemar::workspace_access {
namespace {

// The text is compared byte for byte, so key order, the absence of spaces and the written null are
// all part of the format.
TEST(WorkspaceAccessArchivePayload, WritesBothKeysInOrder) {
  EXPECT_EQ(*encode_workspace_archive_payload({"2024-01-02T03:04:05Z", std::string("u1")}),
            R"({"archivedAt":"2024-01-02T03:04:05Z","archivedByUserId":"u1"})");
  // The spaces around t survive untrimmed, and a missing user is written as null rather than left
  // out.
  EXPECT_EQ(*encode_workspace_archive_payload({" t ", std::nullopt}), R"({"archivedAt":" t ","archivedByUserId":null})");
  EXPECT_FALSE(encode_workspace_archive_payload({"\xff", std::nullopt})) << "not UTF-8";
}

TEST(WorkspaceAccessArchivePayload, ReadsObjectsAndPairsOnly) {
  using P = WorkspaceArchivePayload;
  // The ignored value nests 127 arrays inside the object, 128 levels in all, and still reads. The
  // last refused case has 128 arrays, 129 levels, and fails.
  const std::string deep_skipped =
      R"({"archivedAt":"t","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  struct Case {
    std::string text;
    // An empty optional marks a text that must be refused.
    std::optional<P> read;
  };
  // An object may leave the user out, but the array form needs exactly two elements, even when the
  // second is null.
  const Case cases[] = {
      {R"({"archivedAt":"t"})", P{"t", std::nullopt}},
      {R"({"archivedAt":" t ","archivedByUserId":null})", P{" t ", std::nullopt}},
      {R"( {"archivedByUserId":" u ","archivedAt":"t","extra":{"a":[1,{"b":null}]}})" "\n\t\r", P{"t", " u "}},
      {R"(["t",null])", P{"t", std::nullopt}},
      {R"(["t","u"])", P{"t", "u"}},
      {deep_skipped, P{"t", std::nullopt}},
      // Refused.
      {R"({"archivedByUserId":"u"})", std::nullopt},
      {R"({"archivedAt":5})", std::nullopt},
      {R"({"archivedAt":"t","archivedByUserId":7})", std::nullopt},
      {R"({"archivedAt":"t","archivedAt":"t"})", std::nullopt},
      {R"({"ArchivedAt":"t"})", std::nullopt},
      {R"(["t"])", std::nullopt},
      {R"(["t",null,null])", std::nullopt},
      {R"({"archivedAt":"t"}{"archivedAt":"t"})", std::nullopt},
      {R"({"archivedAt":"t"} x)", std::nullopt},
      {R"("t")", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {R"({"archivedAt":"t","x":)" + std::string(128, '[') + std::string(128, ']') + "}", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = decode_workspace_archive_payload(c.text);
    if (c.read) {
      // The assertion ends the test here on a failed read, before the next line dereferences the
      // result.
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.read) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
  EXPECT_NE(decode_workspace_archive_payload("7").error().find("struct WorkspaceArchivePayload"), std::string::npos);
}

}  // namespace
}  // namespace tovemar::workspace_access
