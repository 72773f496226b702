// The booking records of a bootstrap page: what each reader accepts and
// refuses (object and array forms, kinds, the i64 bound, repeated and
// missing keys), what the writers and adapters give back, and how a bad
// record fails the whole page.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "features/booking/booking_bootstrap_records.h"
#include "json/json.h"
#include "sync_apply/bootstrap_page.h"

namespace tovemar::booking {
namespace {

using nlohmann::json;

// The reader's text without its position.
std::string without_position(std::string error) {
  // rfind takes the last " at line ", so the same words inside a quoted value would stay. A text
  // without a position is returned unchanged. The position is cut because it depends on how dump()
  // lays out the record.
  if (const auto at = error.rfind(" at line "); at != std::string::npos) error.resize(at);
  return error;
}

// The value goes through dump() because the readers take text. "<read>" stands for success, so
// accepted and refused records can share one table of strings.
template <class T>
std::string error_of(const json& value) {
  auto r = tovemar::json::from_text<T>(value.dump());
  if (r) return "<read>";
  return without_position(r.error());
}

// The base records hold the keys that their readers require and mostly leave out the optional
// ones; the tests vary them with with() and without(). Here createdAt is a number and updatedAt a
// text, as an instant may be either.
json settings() {
  return {{"workspaceId", "w"}, {"displayName", "Book us"}, {"cancellationPolicy", {{"mode", "FLEXIBLE"}}},
          {"createdAt", 1}, {"updatedAt", "2024-01-01T00:00:00Z"}, {"serverVersion", 2}};
}
// createdAt is null and the record still reads: an instant may be null, but its key may not be
// missing. The negative orderIndex shows that no range is checked.
json question() {
  return {{"id", "q"}, {"workspaceId", "w"}, {"label", "Name"}, {"type", "SHORT_TEXT"}, {"required", true},
          {"active", false}, {"orderIndex", -3}, {"createdByUserId", "u"}, {"createdAt", nullptr},
          {"updatedAt", 5}, {"serverVersion", 0}};
}
// A duration of 0 is accepted, since the reader checks the kind of a number and not its sense.
json link() {
  return {{"id", "l"}, {"workspaceId", "w"}, {"publicId", "p"}, {"title", "Intro"}, {"durationMinutes", 0},
          {"status", "PUBLISHED"}, {"timezone", "Europe/Stockholm"}, {"createdByUserId", "u"}, {"createdAt", 1},
          {"updatedAt", 2}, {"serverVersion", 7}};
}
// The ten required keys only. The instants, weekday, local times and recurrence dates are left
// out, and so is showInSharedCalendar, which then reads as true.
json slot() {
  return {{"id", "s"}, {"workspaceId", "w"}, {"bookingLinkId", "l"}, {"createdByUserId", "u"}, {"status", "ACTIVE"},
          {"recurrenceKind", "WEEKLY"}, {"timezone", "UTC"}, {"createdAt", 1}, {"updatedAt", 2},
          {"serverVersion", 1}};
}
// The spaces around Co are there to show that texts are kept as they arrive; later checks compare
// them exactly.
json customer() { return {{"name", "Ann"}, {"email", "a@x.se"}, {"phone", ""}, {"company", " Co "}}; }
// Holds 17 of the 20 fields. slotCreatedByUserId, cancelledAt and deletedAt are missing, so the
// written record shows them as null.
json booking() {
  return {{"id", "b"}, {"workspaceId", "w"}, {"bookingLinkId", "l"}, {"availabilitySlotId", "s"},
          {"publicId", "bp"}, {"status", "CONFIRMED"}, {"startsAt", 10}, {"endsAt", 20}, {"timezone", "UTC"},
          {"customer", customer()}, {"customerEmailNormalized", "a@x.se"}, {"bookingLinkTitleSnapshot", "Intro"},
          {"bookingLinkDurationMinutesSnapshot", -1}, {"linkCreatedByUserId", "u"}, {"createdAt", 1},
          {"updatedAt", 2}, {"serverVersion", 3}};
}
// Empty texts are valid values here. questionId is the one key left out, which makes 10 of 11.
json answer() {
  return {{"id", "a"}, {"workspaceId", "w"}, {"bookingId", "b"}, {"questionLabelSnapshot", "Name"},
          {"questionTypeSnapshot", ""}, {"requiredSnapshot", false}, {"answerText", ""}, {"orderIndexSnapshot", 0},
          {"createdAt", "2024-01-01T00:00:00Z"}, {"serverVersion", 1}};
}

// Replaces whole values and does not merge nested ones. To change one member of the customer, a
// test must build a new customer with with(customer(), ...) and pass that.
json with(json base, const json& changes) {
  for (const auto& [k, v] : changes.items()) base[k] = v;
  return base;
}
// Erasing a key that the record lacks does nothing, so a misspelt key would leave a complete
// record.
json without(json base, std::initializer_list<const char*> keys) {
  for (const char* k : keys) base.erase(k);
  return base;
}

// Positional form: the record's values in field order, `null` for optional
// fields that the object lacks.
json as_array(const json& object, std::initializer_list<const char*> order) {
  json out = json::array();
  // json() is null. A name in the order list that the object does not hold becomes null without a
  // warning, so these lists must spell the keys exactly as the records do.
  for (const char* k : order) out.push_back(object.contains(k) ? object.at(k) : json());
  return out;
}

// The 19 positions of a slot. showInSharedCalendar must stay last, because it is the one position
// that may be left off, and the tests remove it from the end.
const std::initializer_list<const char*> kSlotOrder = {
    "id",        "workspaceId",    "bookingLinkId", "createdByUserId",   "status",
    "recurrenceKind", "timezone",  "startsAt",      "endsAt",            "weekday",
    "localStartTime", "localEndTime", "recurrenceStartsOn", "recurrenceEndsOn", "createdAt",
    "updatedAt", "deletedAt",      "serverVersion", "showInSharedCalendar"};
// The 20 positions of a booking. customer is at index 9, which the array test relies on when it
// swaps in the customer as an array.
const std::initializer_list<const char*> kBookingOrder = {
    "id",       "workspaceId", "bookingLinkId", "availabilitySlotId", "publicId",
    "status",   "startsAt",    "endsAt",        "timezone",           "customer",
    "customerEmailNormalized", "bookingLinkTitleSnapshot", "bookingLinkDurationMinutesSnapshot",
    "slotCreatedByUserId", "linkCreatedByUserId", "createdAt", "updatedAt", "cancelledAt", "deletedAt",
    "serverVersion"};

// error is what the reader gave and expected what it should give. The name is printed on failure,
// since many cases share the same reader and the same text.
struct Case {
  const char* name;
  std::string error;
  std::string expected;
};

// Starts from a record that reads and changes one thing at a time. Each group begins with the
// unchanged record, so a refusal in the group can only come from the change.
TEST(BookingRecords, ReadersRefuseWhatTheRecordsDoNotHold) {
  // The readers run while this table is built, and the comparison follows in the loop at the end.
  // With several keys missing, the first in field order is named: without createdAt and status the
  // error is status, although createdAt comes first in the alphabet. Numbers in quotes are not
  // converted, and 1 is not a boolean. An array with too few values gives "invalid length", one
  // with too many gives "trailing characters".
  const Case cases[] = {
      // Settings and the cancellation policy.
      {"settings", error_of<SyncBootstrapBookingSettingsDto>(settings()), "<read>"},
      {"no policy", error_of<SyncBootstrapBookingSettingsDto>(without(settings(), {"cancellationPolicy"})),
       "missing field `cancellationPolicy`"},
      {"empty policy", error_of<SyncBootstrapBookingSettingsDto>(with(settings(), {{"cancellationPolicy", json::object()}})),
       "missing field `mode`"},
      {"null policy", error_of<SyncBootstrapBookingSettingsDto>(with(settings(), {{"cancellationPolicy", nullptr}})),
       "invalid type: null, expected struct SyncBootstrapBookingCancellationPolicyDto"},
      {"policy of two", error_of<SyncBootstrapBookingSettingsDto>(with(settings(), {{"cancellationPolicy", {"A", "B"}}})),
       "trailing characters"},
      {"policy of none",
       error_of<SyncBootstrapBookingSettingsDto>(with(settings(), {{"cancellationPolicy", json::array()}})),
       "invalid length 0, expected struct SyncBootstrapBookingCancellationPolicyDto with 1 element"},
      {"null mode", error_of<SyncBootstrapBookingSettingsDto>(with(settings(), {{"cancellationPolicy", {{"mode", nullptr}}}})),
       "invalid type: null, expected a string"},
      {"no createdAt", error_of<SyncBootstrapBookingSettingsDto>(without(settings(), {"createdAt"})),
       "missing field `createdAt`"},
      {"quoted version", error_of<SyncBootstrapBookingSettingsDto>(with(settings(), {{"serverVersion", "7"}})),
       "invalid type: string \"7\", expected i64"},
      {"settings as text", error_of<SyncBootstrapBookingSettingsDto>("x"),
       "invalid type: string \"x\", expected struct SyncBootstrapBookingSettingsDto"},
      // Questions.
      {"question", error_of<SyncBootstrapBookingQuestionDto>(question()), "<read>"},
      {"first missing in order", error_of<SyncBootstrapBookingQuestionDto>(without(question(), {"type", "label"})),
       "missing field `label`"},
      {"required as 1", error_of<SyncBootstrapBookingQuestionDto>(with(question(), {{"required", 1}})),
       "invalid type: integer `1`, expected a boolean"},
      {"required quoted", error_of<SyncBootstrapBookingQuestionDto>(with(question(), {{"required", "true"}})),
       "invalid type: string \"true\", expected a boolean"},
      {"case of a key", error_of<SyncBootstrapBookingQuestionDto>(
                            with(without(question(), {"workspaceId"}), {{"WorkspaceId", "w"}})),
       "missing field `workspaceId`"},
      // Links.
      {"link", error_of<SyncBootstrapBookingLinkDto>(link()), "<read>"},
      {"duration as text", error_of<SyncBootstrapBookingLinkDto>(with(link(), {{"durationMinutes", "45"}})),
       "invalid type: string \"45\", expected i64"},
      // Slots.
      {"slot", error_of<SyncBootstrapBookingAvailabilitySlotDto>(slot()), "<read>"},
      {"weekday as text", error_of<SyncBootstrapBookingAvailabilitySlotDto>(with(slot(), {{"weekday", "3"}})),
       "invalid type: string \"3\", expected i64"},
      {"weekday 2.5", error_of<SyncBootstrapBookingAvailabilitySlotDto>(with(slot(), {{"weekday", 2.5}})),
       "invalid type: floating point `2.5`, expected i64"},
      {"null flag", error_of<SyncBootstrapBookingAvailabilitySlotDto>(with(slot(), {{"showInSharedCalendar", nullptr}})),
       "invalid type: null, expected a boolean"},
      {"status before createdAt",
       error_of<SyncBootstrapBookingAvailabilitySlotDto>(without(slot(), {"createdAt", "status"})),
       "missing field `status`"},
      {"17 elements", error_of<SyncBootstrapBookingAvailabilitySlotDto>([] {
         // as_array gives 19 values; taking off two leaves 17 and loses serverVersion, which is
         // required. With only one taken off, the slot would still read.
         json a = as_array(slot(), kSlotOrder);
         a.erase(a.end() - 2, a.end());
         return a;
       }()),
       "invalid length 17, expected struct SyncBootstrapBookingAvailabilitySlotDto with 19 elements"},
      {"20 elements", error_of<SyncBootstrapBookingAvailabilitySlotDto>([] {
         json a = as_array(slot(), kSlotOrder);
         // The flag is missing from slot(), so as_array leaves a null there. It is set to true
         // because a null flag is refused, and the reader would stop on it before it met the
         // twentieth value.
         a.back() = true;
         a.push_back(true);
         return a;
       }()),
       "trailing characters"},
      // Confirmed bookings and the customer.
      {"booking", error_of<SyncBootstrapConfirmedBookingDto>(booking()), "<read>"},
      {"null customer", error_of<SyncBootstrapConfirmedBookingDto>(with(booking(), {{"customer", nullptr}})),
       "invalid type: null, expected struct SyncBootstrapBookingCustomerDto"},
      {"no customer", error_of<SyncBootstrapConfirmedBookingDto>(without(booking(), {"customer"})),
       "missing field `customer`"},
      {"customer without phone",
       error_of<SyncBootstrapConfirmedBookingDto>(with(booking(), {{"customer", without(customer(), {"phone"})}})),
       "missing field `phone`"},
      {"null phone",
       error_of<SyncBootstrapConfirmedBookingDto>(with(booking(), {{"customer", with(customer(), {{"phone", nullptr}})}})),
       "invalid type: null, expected a string"},
      {"no startsAt", error_of<SyncBootstrapConfirmedBookingDto>(without(booking(), {"startsAt"})),
       "missing field `startsAt`"},
      {"null timezone", error_of<SyncBootstrapConfirmedBookingDto>(with(booking(), {{"timezone", nullptr}})),
       "invalid type: null, expected a string"},
      {"19 elements", error_of<SyncBootstrapConfirmedBookingDto>([] {
         // The last value of a booking is serverVersion, which is required, so an array that is
         // short by a single value already fails.
         json a = as_array(booking(), kBookingOrder);
         a.erase(a.end() - 1);
         return a;
       }()),
       "invalid length 19, expected struct SyncBootstrapConfirmedBookingDto with 20 elements"},
      {"21 elements", error_of<SyncBootstrapConfirmedBookingDto>([] {
         // The first 20 values make a complete booking, so the extra one is the only thing wrong.
         json a = as_array(booking(), kBookingOrder);
         a.push_back(1);
         return a;
       }()),
       "trailing characters"},
      // Answers and the i64 bound.
      {"answer", error_of<SyncBootstrapBookingAnswerDto>(answer()), "<read>"},
      {"required quoted", error_of<SyncBootstrapBookingAnswerDto>(with(answer(), {{"requiredSnapshot", "true"}})),
       "invalid type: string \"true\", expected a boolean"},
      {"order over i64",
       error_of<SyncBootstrapBookingAnswerDto>(with(answer(), {{"orderIndexSnapshot", 9223372036854775808ULL}})),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"version at i64 max",
       error_of<SyncBootstrapBookingAnswerDto>(with(answer(), {{"serverVersion", INT64_MAX}})), "<read>"},
      {"version below i64 min", error_of<SyncBootstrapBookingAnswerDto>(with(answer(), {{"serverVersion", INT64_MIN}})),
       "<read>"},
      {"repeated key", [] {
         // Written as raw text because a json object cannot hold the same key twice. The first
         // questionId is null and still counts as seen. The other required fields are missing too,
         // but the repetition is reported first.
         auto r = tovemar::json::from_text<SyncBootstrapBookingAnswerDto>(
             R"({"questionId":null,"questionId":"q","id":"a"})");
         return r ? std::string("<read>") : without_position(r.error());
       }(),
       "duplicate field `questionId`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected) << c.name;
}

// Numbers written with a fraction or an exponent are refused where an
// integer is held, even when whole.
TEST(BookingRecords, WholeNumbersWithAFractionAreRefused) {
  // Edits the text of the record because dump() would not write a number as 7e0.
  auto text = link().dump();
  // 17 is the length of "serverVersion":7 with its quotes, the colon and the digit. dump() puts no
  // space after the colon; if the text were not found, replace() would throw.
  text.replace(text.find("\"serverVersion\":7"), 17, "\"serverVersion\":7.0");
  auto r = tovemar::json::from_text<SyncBootstrapBookingLinkDto>(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(without_position(r.error()), "invalid type: floating point `7.0`, expected i64");
  text = link().dump();
  // Starts again from a fresh text, because the first one has already been changed. The error
  // shows 7.0 for 7e0, so it prints the number as read and not as written.
  text.replace(text.find("\"serverVersion\":7"), 17, "\"serverVersion\":7e0");
  r = tovemar::json::from_text<SyncBootstrapBookingLinkDto>(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(without_position(r.error()), "invalid type: floating point `7.0`, expected i64");
}

TEST(BookingRecords, OptionalFieldsReadAsNoneAndAreWrittenAsNull) {
  // Absent and null alike; unknown keys (nested, repeated) are skipped.
  const auto absent = tovemar::json::from_text<SyncBootstrapBookingLinkDto>(
      with(link(), {{"notes", {{"deep", {1, 2, {{"x", nullptr}}}}}}}).dump());
  ASSERT_TRUE(absent) << absent.error();
  // The first record lacks the optional keys and has an unknown one, while this one sends three of
  // them as null. Both must write the same golden text.
  const auto null = tovemar::json::from_text<SyncBootstrapBookingLinkDto>(
      with(link(), {{"description", nullptr}, {"publishedAt", nullptr}, {"deletedAt", nullptr}}).dump());
  ASSERT_TRUE(null) << null.error();
  // All 15 keys in field order, whether or not they arrived. The unknown key "notes" is gone,
  // since the record has no place for it.
  const std::string golden =
      R"({"id":"l","workspaceId":"w","publicId":"p","title":"Intro","description":null,"durationMinutes":0,)"
      R"("status":"PUBLISHED","timezone":"Europe/Stockholm","createdByUserId":"u","createdAt":1,"updatedAt":2,)"
      R"("publishedAt":null,"disabledAt":null,"deletedAt":null,"serverVersion":7})";
  EXPECT_EQ(tovemar::json::to_text(*absent).value(), golden);
  EXPECT_EQ(tovemar::json::to_text(*null).value(), golden);

  // Instants stay the values that arrived; a number and a text alike.
  const auto kept = tovemar::json::from_text<SyncBootstrapConfirmedBookingDto>(
      with(booking(), {{"cancelledAt", "2024-05-01T10:00:00+02:00"}, {"deletedAt", 99}, {"startsAt", nullptr}}).dump());
  ASSERT_TRUE(kept) << kept.error();
  // Parsed again because only single members matter here. cancelledAt keeps its +02:00 offset and
  // deletedAt stays a number: the record does not convert instants, it passes them on.
  const json written = json::parse(tovemar::json::to_text(*kept).value());
  EXPECT_EQ(written["cancelledAt"], "2024-05-01T10:00:00+02:00");
  EXPECT_EQ(written["deletedAt"], 99);
  EXPECT_EQ(written["startsAt"], nullptr);
  EXPECT_EQ(written["slotCreatedByUserId"], nullptr);
  EXPECT_EQ(written["customer"], customer());
  // booking() has 17 keys and the test adds cancelledAt and deletedAt. slotCreatedByUserId is
  // written as null, which makes 20.
  EXPECT_EQ(written.size(), 20u);

  const auto q = tovemar::json::from_text<SyncBootstrapBookingAnswerDto>(answer().dump());
  ASSERT_TRUE(q);
  // Checks both sides of a missing optional field: it is empty in the struct and null in the text.
  EXPECT_FALSE(q->question_id);
  EXPECT_EQ(json::parse(tovemar::json::to_text(*q).value())["questionId"], nullptr);
}

TEST(BookingRecords, ArrayFormsReadLikeTheObjects) {
  // A slot of 18 values is shown in the shared calendar; 19 give the flag.
  json eighteen = as_array(slot(), kSlotOrder);
  // Removes the null that as_array put in the place of the flag. Left there, the null would be
  // refused, as it is in an object.
  eighteen.erase(eighteen.end() - 1);
  const auto shown = tovemar::json::from_text<SyncBootstrapBookingAvailabilitySlotDto>(eighteen.dump());
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_TRUE(shown->show_in_shared_calendar);
  // The flag is set explicitly so that all 19 values are valid. The weekday of -1 also shows that
  // the array form checks no range.
  json nineteen = as_array(with(slot(), {{"showInSharedCalendar", false}, {"weekday", -1}}), kSlotOrder);
  const auto hidden = tovemar::json::from_text<SyncBootstrapBookingAvailabilitySlotDto>(nineteen.dump());
  ASSERT_TRUE(hidden) << hidden.error();
  EXPECT_FALSE(hidden->show_in_shared_calendar);
  EXPECT_EQ(hidden->weekday, -1);
  // An object without the flag is shown too.
  EXPECT_TRUE(tovemar::json::from_text<SyncBootstrapBookingAvailabilitySlotDto>(slot().dump())->show_in_shared_calendar);

  // A booking of 20 values, its customer as an array, writes the object's text.
  json positional = as_array(booking(), kBookingOrder);
  // Replaces the object at index 9, the place of customer, with the same four values in field
  // order.
  positional[9] = json::array({"Ann", "a@x.se", "", " Co "});
  const auto from_array = tovemar::json::from_text<SyncBootstrapConfirmedBookingDto>(positional.dump());
  const auto from_object = tovemar::json::from_text<SyncBootstrapConfirmedBookingDto>(booking().dump());
  ASSERT_TRUE(from_array) << from_array.error();
  ASSERT_TRUE(from_object);
  // Comparing the two written texts covers all 20 fields at once, including those that are null in
  // the array and absent from the object.
  EXPECT_EQ(tovemar::json::to_text(*from_array).value(), tovemar::json::to_text(*from_object).value());

  // The braces around "STRICT" make an array of one text, the array form of the policy. An empty
  // array or one with two values is refused in the table above.
  const auto policy = tovemar::json::from_text<SyncBootstrapBookingSettingsDto>(
      with(settings(), {{"cancellationPolicy", {"STRICT"}}}).dump());
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_EQ(policy->cancellation_policy.mode, "STRICT");
}

// The adapters turn a record into the JSON object that the appliers take. Optional fields must be
// there as null, so the number of keys is checked against the record's field count and not against
// what arrived.
TEST(BookingRecords, AdaptersHandEveryKeyToTheAppliers) {
  const auto s = tovemar::json::from_text<SyncBootstrapBookingSettingsDto>(
      with(settings(), {{"extra", 1}, {"createdAt", nullptr}}).dump());
  ASSERT_TRUE(s);
  const auto object = booking_settings_dto_to_object(*s);
  ASSERT_TRUE(object) << object.error();
  // "extra" is gone, because the object is built from the record and not from the incoming text.
  // createdAt is present as null.
  EXPECT_EQ(**object, (json{{"workspaceId", "w"}, {"displayName", "Book us"}, {"cancellationPolicy", {{"mode", "FLEXIBLE"}}},
                            {"createdAt", nullptr}, {"updatedAt", "2024-01-01T00:00:00Z"}, {"serverVersion", 2}}));

  const auto sl = tovemar::json::from_text<SyncBootstrapBookingAvailabilitySlotDto>(slot().dump());
  const auto slot_object = booking_slot_dto_to_object(*sl);
  ASSERT_TRUE(slot_object);
  // slot() sends ten keys, but the object has all 19: the missing flag has become true and
  // startsAt is null.
  EXPECT_EQ((*slot_object)->size(), 19u);
  EXPECT_EQ((**slot_object)["showInSharedCalendar"], true);
  EXPECT_EQ((**slot_object)["startsAt"], nullptr);

  const auto a = tovemar::json::from_text<SyncBootstrapBookingAnswerDto>(answer().dump());
  // The ten keys of answer() plus questionId as null.
  EXPECT_EQ((*booking_answer_dto_to_object(*a))->size(), 11u);
  const auto q = tovemar::json::from_text<SyncBootstrapBookingQuestionDto>(question().dump());
  // question() has 11 keys; description, updatedByUserId and deletedAt are added as null.
  EXPECT_EQ((*booking_question_dto_to_object(*q))->size(), 14u);
  const auto b = tovemar::json::from_text<SyncBootstrapConfirmedBookingDto>(booking().dump());
  EXPECT_EQ((**confirmed_booking_dto_to_object(*b))["customer"], customer());

  // A text the writer cannot write (not UTF-8) is the adapter's encode failure.
  SyncBootstrapBookingLinkDto broken = *tovemar::json::from_text<SyncBootstrapBookingLinkDto>(link().dump());
  // The byte 0xff does not occur in UTF-8. It is set on the record after reading, since dump()
  // would throw on such a text and the record could not be made that way.
  broken.title = "\xff";
  const auto failed = booking_link_dto_to_object(broken);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Booking sync DTO encode failed: ")) << failed.error();
}

// The same value and the same kind of every number, all the way down.
bool same_value(const json& a, const json& b) {
  // The kinds must be compared first, because == in nlohmann treats 1 and 1.0, or a signed and an
  // unsigned 1, as equal. With == alone, an adapter that changed the kind of a number would go
  // unnoticed.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes, finding each key of a in b is enough to prove that both have the same
    // keys.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      if (!b.contains(it.key()) || !same_value(it.value(), b.at(it.key()))) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    // Arrays are compared place by place, so a changed order counts as a difference.
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  // Reached only by values that are neither object nor array and whose kinds already match, so ==
  // compares like with like.
  return a == b;
}

// The adapters build the change object without writing the record's text
// when they can; the object must be the one that text reads back as, member
// for member and number kind for number kind, and a record whose text
// cannot be written must fail as the text fails.
template <class Dto, class Adapter>
void expect_as_its_text(const json& object, Adapter adapter) {
  // The helper is called many times from one loop, and the line of a failure lies in here. The
  // trace adds the record that was being checked.
  SCOPED_TRACE(object.dump());
  const auto dto = tovemar::json::from_text<Dto>(object.dump());
  // A failed ASSERT leaves only this helper, so the caller goes on with the next record.
  ASSERT_TRUE(dto) << dto.error();
  const auto text = tovemar::json::to_text(*dto);
  ASSERT_TRUE(text) << text.error();
  // The expected object is made by the slow way: write the record's text and parse it. The
  // adapter's result is then held against it, so the two ways cannot drift apart unseen.
  const auto expected = tovemar::json::parse(*text);
  ASSERT_TRUE(expected) << expected.error();
  const auto adapted = adapter(*dto);
  ASSERT_TRUE(adapted) << adapted.error();
  EXPECT_TRUE(same_value(**adapted, expected->get())) << (*adapted)->dump() << "\n" << expected->get().dump();
}

TEST(BookingRecords, AdaptedObjectsAreTheRecordsTextReadBack) {
  // Covers the kinds where a shortcut could differ from the text: null, zero, a negative number,
  // the largest unsigned and the smallest signed 64-bit number, fractions, a whole number held as
  // floating point, escapes, and nested values. The smallest is written as a subtraction because
  // 9223372036854775808 does not fit a signed 64-bit literal.
  const json values[] = {nullptr,
                         0,
                         -7,
                         18446744073709551615u,
                         -9223372036854775807 - 1,
                         1.5,
                         2.0,
                         -0.0,
                         1e300,
                         "2024-01-01T00:00:00Z",
                         "tab\t \"quoted\" \\ é ✓",
                         json::array({1, -1, 2.5, "x", nullptr, json::object()}),
                         {{"b", {{"n", -2}, {"f", 0.1}}}, {"a", json::array()}}};
  // Each value is put into instant fields only. These hold any JSON value as it came, while the
  // text, boolean and integer fields would refuse most of the list.
  for (const auto& v : values) {
    expect_as_its_text<SyncBootstrapBookingSettingsDto>(with(settings(), {{"createdAt", v}, {"updatedAt", v}}),
                                                        booking_settings_dto_to_object);
    // createdAt is required and deletedAt is optional, so the null value passes through both kinds
    // of field here.
    expect_as_its_text<SyncBootstrapBookingQuestionDto>(with(question(), {{"createdAt", v}, {"deletedAt", v}}),
                                                        booking_question_dto_to_object);
    expect_as_its_text<SyncBootstrapBookingLinkDto>(with(link(), {{"publishedAt", v}, {"updatedAt", v}}),
                                                    booking_link_dto_to_object);
    expect_as_its_text<SyncBootstrapBookingAvailabilitySlotDto>(with(slot(), {{"startsAt", v}, {"endsAt", v}}),
                                                                booking_slot_dto_to_object);
    expect_as_its_text<SyncBootstrapConfirmedBookingDto>(with(booking(), {{"startsAt", v}, {"cancelledAt", v}}),
                                                         confirmed_booking_dto_to_object);
    // createdAt is the only instant that an answer has.
    expect_as_its_text<SyncBootstrapBookingAnswerDto>(with(answer(), {{"createdAt", v}}),
                                                      booking_answer_dto_to_object);
  }
  // Texts and numbers of the records' own members, at their edges.
  expect_as_its_text<SyncBootstrapBookingQuestionDto>(
      with(question(), {{"label", "ÅÄÖ \u0001"}, {"orderIndex", -9223372036854775807 - 1}, {"serverVersion", 0}}),
      booking_question_dto_to_object);
  // booking() leaves slotCreatedByUserId out, so this case gives the optional text a value. The
  // empty name checks that an empty text inside the customer is not turned into null.
  expect_as_its_text<SyncBootstrapConfirmedBookingDto>(
      with(booking(), {{"customer", with(customer(), {{"name", ""}})}, {"slotCreatedByUserId", "u2"}}),
      confirmed_booking_dto_to_object);

  // A free value holding text that is not UTF-8 fails as its text does.
  SyncBootstrapConfirmedBookingDto broken =
      *tovemar::json::from_text<SyncBootstrapConfirmedBookingDto>(booking().dump());
  // starts_at holds any JSON value, so the bad byte can sit inside a nested array. The writer has
  // to find it there and not only in plain text members.
  broken.starts_at = json::array({"ok", std::string("\xfe")});
  const auto failed = confirmed_booking_dto_to_object(broken);
  ASSERT_FALSE(failed);
  // The whole error is compared: the adapter's prefix followed by exactly what the text writer
  // reports for the same record.
  EXPECT_EQ(failed.error(), "Booking sync DTO encode failed: " + tovemar::json::to_text(broken).error());
}

// Reads a whole page and not single records. The first page has a good link next to a bad answer,
// and the result is an error, with no partial page to use.
TEST(BookingRecords, OneBadRecordFailsTheWholePage) {
  // requiredSnapshot is the number 1 where a boolean is expected, the only thing wrong on this
  // page.
  const json snapshot = {{"bookingLinks", {link()}}, {"bookingAnswers", {with(answer(), {{"requiredSnapshot", 1}})}}};
  const json page = {{"workspaceId", "w"}, {"cursor", 1}, {"snapshot", snapshot}};
  const auto r = sync_apply::read_bootstrap_page(page.dump());
  ASSERT_FALSE(r);
  // The same text as when the record is read alone, apart from the position, so the page reader
  // adds nothing of its own.
  EXPECT_EQ(without_position(r.error()), "invalid type: integer `1`, expected a boolean");

  // One record of each of the six kinds, unchanged. It shows that the failure above came from the
  // bad answer and not from the shape of the page.
  const json good = {{"workspaceId", "w"}, {"cursor", 1},
                     {"snapshot", {{"bookingSettings", {settings()}}, {"bookingQuestions", {question()}},
                                   {"bookingLinks", {link()}}, {"bookingAvailabilitySlots", {slot()}},
                                   {"confirmedBookings", {booking()}}, {"bookingAnswers", {answer()}}}}};
  const auto read = sync_apply::read_bootstrap_page(good.dump());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->snapshot.booking_links.at(0).public_id, "p");
  // Checks a nested member through the page reader. The spaces around Co are still there, so
  // nothing on the way trims the text.
  EXPECT_EQ(read->snapshot.confirmed_bookings.at(0).customer.company, " Co ");
}

}  // namespace
}  // namespace tovemar::booking
