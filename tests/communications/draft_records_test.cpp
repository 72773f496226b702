// The draft and pending-send records: which forms read, which are refused,
// and the exact stored texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "features/communications/draft_records.h"
#include "json/json.h"

namespace tovemar::communications {
namespace {

// Drops the record and keeps only success or the error, so that readers of different types fit the
// one function pointer type in the tables below.
template <class T>
Result<bool> status_of(const Result<T>& r) {
  if (!r) return fail(r.error());
  return true;
}

// The text must be valid JSON, since parse() throws otherwise. Parsing also folds repeated keys
// into one, so duplicates can only be tested on stored text.
json::Value v(const char* text) { return json::Value(nlohmann::json::parse(text)); }

// The keys stand in the order the writer uses, because tests compare written text with this one
// byte for byte.
constexpr const char* kRequest =
    R"({"accountId":"mail-1","clientRequestId":"r-1","to":["a@x.se"],"cc":[],"subject":"S","bodyText":"B"})";

// Covers two written forms: serialize_snapshot() keeps the record's own key order, while
// snapshot_to_value() gives sorted keys. Both write absent options as null, so five keys read
// become seven written.
TEST(CommunicationsDraftRecords, SnapshotOptionalKeysReadAsNoneAndAreWrittenAsNull) {
  const auto snap = snapshot_from_draft_value(v(R"({"mode":"compose","to":"a@x.se","subject":"S","body":"B",
                                                     "requiresReview":false})"));
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->reply_source_id, std::nullopt);
  EXPECT_EQ(snap->normalized_to, std::nullopt);
  EXPECT_EQ(serialize_snapshot(*snap).value(),
            R"({"mode":"compose","to":"a@x.se","subject":"S","body":"B","replySourceId":null,)"
            R"("requiresReview":false,"normalizedTo":null})");

  // Six elements: normalizedTo left off.
  const auto six = snapshot_from_draft_value(v(R"(["reply","a@x.se","S","B","m-1",true])"));
  ASSERT_TRUE(six) << six.error();
  EXPECT_EQ(six->reply_source_id, "m-1");
  EXPECT_TRUE(six->requires_review);
  EXPECT_EQ(six->normalized_to, std::nullopt);

  // The window's value has its keys in byte order.
  EXPECT_EQ(json::dump(snapshot_to_value(*six)),
            R"({"body":"B","mode":"reply","normalizedTo":null,"replySourceId":"m-1","requiresReview":true,)"
            R"("subject":"S","to":"a@x.se"})");
}

TEST(CommunicationsDraftRecords, OperationValuesThatDoNotReadAreInvalid) {
  struct Case {
    const char* what;
    Result<bool> (*read)(const json::Value&);
    const char* value;
  };
  // The plus turns each lambda into a plain function pointer, the type of the table's read member.
  const auto snapshot = +[](const json::Value& x) { return status_of(snapshot_from_draft_value(x)); };
  const auto request = +[](const json::Value& x) { return status_of(send_request_from_draft_value(x)); };
  const auto receipt = +[](const json::Value& x) { return status_of(draft_receipt_from_draft_value(x)); };
  const auto result = +[](const json::Value& x) { return status_of(pending_result_from_draft_value(x)); };
  // Each value is valid JSON of the wrong shape. 4294967296 is 2^32, one above the largest
  // revision; 2.0 is refused although it is a whole number; a null cc is not an empty one; and a
  // state written as a map must have exactly one key. Unknown keys are refused in a snapshot, but
  // not in a receipt, as the accepted cases show.
  const Case refused[] = {
      {"snapshot without requiresReview", snapshot, R"({"mode":"compose","to":"","subject":"","body":""})"},
      {"snapshot with an unknown key", snapshot,
       R"({"mode":"compose","to":"","subject":"","body":"","requiresReview":false,"cc":""})"},
      {"snapshot of five elements", snapshot, R"(["compose","","","",null])"},
      {"snapshot with a null text", snapshot, R"({"mode":null,"to":"","subject":"","body":"","requiresReview":false})"},
      {"snapshot as a string", snapshot, R"("compose")"},
      {"revision above u32", request,
       R"({"accountId":"a","clientRequestId":"r","expectedAccountRevision":4294967296,"to":[],"cc":[],"subject":"","bodyText":""})"},
      {"negative revision", request,
       R"({"accountId":"a","clientRequestId":"r","expectedAccountRevision":-1,"to":[],"cc":[],"subject":"","bodyText":""})"},
      {"cc null", request, R"({"accountId":"a","clientRequestId":"r","to":[],"cc":null,"subject":"","bodyText":""})"},
      {"request of six elements", request, R"(["a","r",null,[],[],""])"},
      {"receipt with a float count", receipt,
       R"({"accountId":"a","clientRequestId":"r","state":"ACCEPTED","sentCopy":"NONE","acceptedCount":2.0,
           "rejectedCount":0,"rejectedRecipientIndexes":[],"createdAt":"c","updatedAt":"u"})"},
      {"receipt without updatedAt", receipt,
       R"({"accountId":"a","clientRequestId":"r","state":"ACCEPTED","sentCopy":"NONE","acceptedCount":2,
           "rejectedCount":0,"rejectedRecipientIndexes":[],"createdAt":"c"})"},
      {"state in lower case", result, R"({"state":"partial","sentCopy":"NONE"})"},
      {"state map with two keys", result, R"({"state":{"PARTIAL":null,"ACCEPTED":null},"sentCopy":"NONE"})"},
      {"result of one element", result, R"(["PARTIAL"])"},
  };
  for (const auto& c : refused) {
    const auto out = c.read(v(c.value));
    // Stops the test here, because error() may only be asked of a failed result.
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error(), "mail_draft_invalid") << c.what;
  }

  // The receipt with an unknown key also names a rejected index beside a rejected count of 0. It
  // still reads: this step checks the form, and whether the numbers agree is left to
  // draftFinalize.
  const Case accepted[] = {
      {"cc empty", request, kRequest},
      {"request as seven elements", request, R"(["a","r",7,[],[],"",""])"},
      {"receipt with an unknown key", receipt,
       R"({"accountId":"a","clientRequestId":"r","state":"ACCEPTED","sentCopy":"NONE","acceptedCount":2,
           "rejectedCount":0,"rejectedRecipientIndexes":[1],"createdAt":"c","updatedAt":"u","extra":1})"},
      {"state as a one-key map", result, R"({"state":{"PARTIAL":null},"sentCopy":"PROVIDER_SAVES"})"},
  };
  for (const auto& c : accepted) {
    const auto out = c.read(v(c.value));
    EXPECT_TRUE(out) << c.what << ": " << out.error();
  }
}

TEST(CommunicationsDraftRecords, SendRequestAndReceiptWrittenForms) {
  auto request = send_request_from_draft_value(v(kRequest)).value();
  // Unlike the snapshot's options, an absent revision is left out of the text, not written as
  // null.
  EXPECT_EQ(json::to_text(request).value(), std::string(kRequest)) << "no expectedAccountRevision when none";
  // 2^32 - 1, the largest revision that reads; it has to survive being written, parsed and read
  // again.
  request.expected_account_revision = 4294967295u;
  EXPECT_EQ(send_request_from_draft_value(json::Value(nlohmann::json::parse(json::to_text(request).value()))).value(),
            request);

  // The state comes in as a one-key map and goes out as a plain text, and the unknown key is
  // dropped.
  const auto receipt = draft_receipt_from_draft_value(
      v(R"({"accountId":"a","clientRequestId":"r","state":{"PARTIAL":null},"sentCopy":"APPENDED","acceptedCount":2,
            "rejectedCount":1,"rejectedRecipientIndexes":[1],"createdAt":"c","updatedAt":"u","extra":1})"));
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(json::dump(draft_receipt_to_value(*receipt)),
            R"({"acceptedCount":2,"accountId":"a","clientRequestId":"r","createdAt":"c","rejectedCount":1,)"
            R"("rejectedRecipientIndexes":[1],"sentCopy":"APPENDED","state":"PARTIAL","updatedAt":"u"})");
  EXPECT_TRUE(draft_receipt_to_value(std::nullopt).is_null());
  EXPECT_TRUE(frozen_to_value(std::nullopt).is_null());
}

// Stored text is read directly, not through a parsed value, so the reader can also refuse repeated
// keys and trailing characters.
TEST(CommunicationsDraftRecords, StoredFrozenTexts) {
  // Holds just the keys that are needed: the request, createdAt and retryUsed. The others default
  // to false or none when read.
  const std::string minimal = std::string(R"({"request":)") + kRequest + R"(,"createdAt":5,"retryUsed":true})";
  const auto frozen = frozen_from_pending_column(minimal);
  ASSERT_TRUE(frozen) << frozen.error();
  EXPECT_FALSE(frozen->retry_blocked);
  EXPECT_FALSE(frozen->requires_review);
  EXPECT_FALSE(frozen->receipt_acknowledged);
  EXPECT_EQ(frozen->reply_source_id, std::nullopt);
  EXPECT_EQ(frozen->last_observed_at, std::nullopt);
  EXPECT_EQ(frozen->result, std::nullopt);
  EXPECT_EQ(frozen->receipt, std::nullopt);
  // Writing fills in the defaults, so a record read from the short form is stored in the full one.
  EXPECT_EQ(serialize_frozen(*frozen).value(),
            std::string(R"({"request":)") + kRequest +
                R"(,"replySourceId":null,"createdAt":5,"retryUsed":true,"retryBlocked":false,"requiresReview":false,)"
                R"("lastObservedAt":null,"result":null,"receipt":null,"receiptAcknowledged":false})");

  Frozen full = *frozen;
  full.result = CommunicationsPendingResult{CommunicationsPendingState::Rejected, CommunicationsPendingCopy::Failed};
  full.receipt = DraftReceipt{"a", "r-1", CommunicationsPendingState::Rejected, CommunicationsPendingCopy::Failed,
                              0, 1, {0}, "c", "u"};
  // A negative time must survive too, so the field is signed. The receipt's account "a" differs
  // from the request's "mail-1", and reading does not compare them.
  full.last_observed_at = -3;
  EXPECT_EQ(frozen_from_pending_column(serialize_frozen(full).value()).value(), full);

  // The elements are the request, replySourceId, createdAt, retryUsed, retryBlocked,
  // requiresReview, lastObservedAt and result. The two receipt fields at the end may be missing,
  // but no more: seven elements are refused below. White space after the value is accepted.
  const std::string array8 = std::string("[") + kRequest + R"(,null,5,false,true,false,null,null])";
  const auto eight = frozen_from_pending_column(array8 + " \n");
  ASSERT_TRUE(eight) << eight.error();
  EXPECT_TRUE(eight->retry_blocked);

  const std::string refused[] = {
      std::string(R"({"request":)") + kRequest + R"(,"createdAt":5})",  // no retryUsed
      std::string("[") + kRequest + ",null,5,false]",                    // four elements
      std::string("[") + kRequest + ",null,5,false,true,false,null]",    // seven elements
      minimal + "x",
      std::string(R"({"request":)") + kRequest + R"(,"createdAt":5,"retryUsed":true,"retryUsed":false})",
      std::string(R"({"request":)") + kRequest + R"(,"createdAt":5,"retryUsed":true,"other":1})",
      "null",
  };
  for (const auto& text : refused) {
    const auto out = frozen_from_pending_column(text);
    ASSERT_FALSE(out) << text;
    // Stored text that does not read is a storage failure, while the same trouble in a window's
    // value is mail_draft_invalid.
    EXPECT_EQ(out.error(), "mail_draft_storage_failed") << text;
  }
}

TEST(CommunicationsDraftRecords, PendingSendEntries) {
  // By position: clientRequestId, accountId, createdAt. The result may be missing, and is then
  // left out of the written text too.
  const auto entry = json::from_value<CommunicationsPendingSend>(v(R"(["r-1","mail-1",12])"));
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->result, std::nullopt);
  EXPECT_EQ(json::to_text(*entry).value(), R"({"clientRequestId":"r-1","accountId":"mail-1","createdAt":12})");

  auto settled = *entry;
  settled.result = CommunicationsPendingResult{CommunicationsPendingState::Accepted, CommunicationsPendingCopy::None};
  EXPECT_EQ(json::dump(pending_send_to_value(settled)),
            R"({"accountId":"mail-1","clientRequestId":"r-1","createdAt":12,"result":{"sentCopy":"NONE","state":"ACCEPTED"}})");
  // Without createdAt the entry does not read.
  EXPECT_FALSE(json::from_value<CommunicationsPendingSend>(v(R"(["r-1","mail-1"])")));
  // The result is optional in a pending send but required in an acknowledgment, which has to name
  // the outcome it confirms. In the array form below, the result is itself an array of state and
  // sent copy.
  EXPECT_FALSE(json::from_value<CommunicationsPendingAcknowledgment>(v(R"({"clientRequestId":"r-1"})")));
  EXPECT_TRUE(json::from_value<CommunicationsPendingAcknowledgment>(v(R"(["r-1",["UNCERTAIN","NONE"]])")));
}

}  // namespace
}  // namespace tovemar::communications
