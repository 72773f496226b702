// The six booking upserts.
#include "features/booking/booking_appliers.h"

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "db/column_table.h"
#include "db/statements.h"
#include "json/members.h"

namespace tovemar::booking {

namespace {

using Json = nlohmann::json;

using json::Members;

// Turns a JSON change into an insert-or-replace of one row in one of six booking tables. Each
// table has a constexpr array of columns saying which member feeds a column and what stands in
// when it is missing. The same array drives the SQL text and the bound values, so both follow its
// order. The apply functions pick a table and call upsert, which builds the statement once and has
// Row work out the value for each position. As the non-key columns are all rewritten, a change
// must carry the whole object, not just the members that differ.
enum class Kind {
  Id,               // the row's id, as the caller gives it
  Workspace,        // the caller's workspace
  DeletedAt,        // the caller's deletion time
  Text,             // text, else the column's default text
  OptionalText,     // text, else NULL
  Integer,          // an integer, else the column's default number
  OptionalInteger,  // an integer, else NULL
  Flag,             // a boolean as 1/0, else the column's default number
  Instant,          // an instant, else the column it falls back to, else the caller's fallback
  OptionalInstant,  // an instant, else NULL
};

// One column of a booking table: the shared declaration, and the object-
// valued member it is read from where `outer` is set.
struct Column : db::Column<Kind, Column> {
  std::string_view outer = {};
  // Holds the JSON key of the column to fall back to, not its SQL name: updated_at carries
  // createdAt, and instant() looks that key up in the same table.
  std::string_view after = {};

  // Works on a copy and returns Column, so it chains with or_column and the base's setters in a
  // constant expression, and a shared constant such as kUpdatedAt is never altered.
  constexpr Column inside(std::string_view member) const {
    Column c = *this;
    c.outer = member;
    return c;
  }
  constexpr Column or_column(std::string_view k) const {
    Column c = *this;
    c.after = k;
    return c;
  }
  constexpr bool nested() const { return !outer.empty(); }
};

constexpr Column column(std::string_view name, std::string_view key, Kind kind) { return Column{{name, key, kind}}; }

struct Table : db::Table<Column> {
  // The conflict target; every other column is replaced on a conflict.
  std::string_view key_column;
  std::string_view failed;
};

// Row takes Id, Workspace and DeletedAt columns from the caller's arguments and does not read the
// keys named here from the change. A change whose workspaceId differs from the argument is still
// stored under the argument.
constexpr Column kId = column("id", "id", Kind::Id);
constexpr Column kWorkspace = column("workspace_id", "workspaceId", Kind::Workspace);
constexpr Column kCreatedBy = column("created_by_user_id", "createdByUserId", Kind::Text);
// Without a deletion time from the caller the column becomes NULL, so applying a row again as live
// clears an earlier deletion mark.
constexpr Column kDeletedAt = column("deleted_at", "deletedAt", Kind::DeletedAt);
constexpr Column kCreatedAt = column("created_at", "createdAt", Kind::Instant);
// Can only be used in a table that also holds kCreatedAt; an assertion in instant() checks this at
// compile time.
constexpr Column kUpdatedAt = column("updated_at", "updatedAt", Kind::Instant).or_column("createdAt");
constexpr Column kServerVersion = column("server_version", "serverVersion", Kind::Integer);

// There is no id or deleted_at column, as the workspace itself is the key. A change of
// {"cancellationPolicy": {"mode": "X"}} stores X, while a mode at the top level is not read.
constexpr Column kSettingsColumns[] = {
    kWorkspace,
    column("display_name", "displayName", Kind::Text).or_text("Bookings"),
    column("cancellation_mode", "mode", Kind::Text).inside("cancellationPolicy").or_text("CONTACT_COMPANY_ONLY"),
    kCreatedAt,
    kUpdatedAt,
    kServerVersion,
};

constexpr Column kQuestionColumns[] = {
    kId,
    kWorkspace,
    column("label", "label", Kind::Text),
    column("description", "description", Kind::OptionalText),
    column("question_type", "type", Kind::Text).or_text("SHORT_TEXT"),
    column("required", "required", Kind::Flag),
    column("active", "active", Kind::Flag).or_number(1),
    column("order_index", "orderIndex", Kind::Integer),
    kCreatedBy,
    column("updated_by_user_id", "updatedByUserId", Kind::OptionalText),
    kDeletedAt,
    kCreatedAt,
    kUpdatedAt,
    kServerVersion,
};

// A change holding just the title Intro gives duration_minutes 30, status DRAFT, timezone UTC and
// NULL for description, published_at and disabled_at, even over a row that had other values there.
constexpr Column kLinkColumns[] = {
    kId,
    kWorkspace,
    column("public_id", "publicId", Kind::Text),
    column("title", "title", Kind::Text),
    column("description", "description", Kind::OptionalText),
    column("duration_minutes", "durationMinutes", Kind::Integer).or_number(30),
    column("status", "status", Kind::Text).or_text("DRAFT"),
    column("timezone", "timezone", Kind::Text).or_text("UTC"),
    kCreatedBy,
    column("published_at", "publishedAt", Kind::OptionalInstant),
    column("disabled_at", "disabledAt", Kind::OptionalInstant),
    kDeletedAt,
    kCreatedAt,
    kUpdatedAt,
    kServerVersion,
};

// A missing startsAt or endsAt stays NULL here, whereas a confirmed booking takes the fallback.
// The instants, the weekday and the local times are stored as given; nothing here ties them to
// recurrence_kind.
constexpr Column kSlotColumns[] = {
    kId,
    kWorkspace,
    column("booking_link_id", "bookingLinkId", Kind::Text),
    kCreatedBy,
    column("status", "status", Kind::Text).or_text("ACTIVE"),
    column("recurrence_kind", "recurrenceKind", Kind::Text).or_text("NONE"),
    column("timezone", "timezone", Kind::Text).or_text("UTC"),
    column("starts_at", "startsAt", Kind::OptionalInstant),
    column("ends_at", "endsAt", Kind::OptionalInstant),
    column("weekday", "weekday", Kind::OptionalInteger),
    column("local_start_time", "localStartTime", Kind::OptionalText),
    column("local_end_time", "localEndTime", Kind::OptionalText),
    column("recurrence_starts_on", "recurrenceStartsOn", Kind::OptionalText),
    column("recurrence_ends_on", "recurrenceEndsOn", Kind::OptionalText),
    kDeletedAt,
    kCreatedAt,
    kUpdatedAt,
    kServerVersion,
    column("show_in_shared_calendar", "showInSharedCalendar", Kind::Flag).or_number(1),
};

// A booking's missing start or end is the caller's fallback, as its
// creation time is.
constexpr Column kConfirmedBookingColumns[] = {
    kId,
    kWorkspace,
    column("booking_link_id", "bookingLinkId", Kind::Text),
    column("availability_slot_id", "availabilitySlotId", Kind::Text),
    column("public_id", "publicId", Kind::Text),
    column("status", "status", Kind::Text).or_text("CONFIRMED"),
    column("starts_at", "startsAt", Kind::Instant),
    column("ends_at", "endsAt", Kind::Instant),
    column("timezone", "timezone", Kind::Text).or_text("UTC"),
    column("customer_name", "name", Kind::Text).inside("customer"),
    column("customer_email", "email", Kind::Text).inside("customer"),
    column("customer_phone", "phone", Kind::Text).inside("customer"),
    column("customer_company", "company", Kind::Text).inside("customer"),
    column("customer_email_normalized", "customerEmailNormalized", Kind::Text),
    column("booking_link_title_snapshot", "bookingLinkTitleSnapshot", Kind::Text),
    column("booking_link_duration_minutes_snapshot", "bookingLinkDurationMinutesSnapshot", Kind::Integer).or_number(30),
    column("slot_created_by_user_id", "slotCreatedByUserId", Kind::OptionalText),
    column("link_created_by_user_id", "linkCreatedByUserId", Kind::Text),
    column("cancelled_at", "cancelledAt", Kind::OptionalInstant),
    kDeletedAt,
    kCreatedAt,
    kUpdatedAt,
    kServerVersion,
};

// Answers have neither updated_at nor deleted_at. question_id may be NULL, since the question's
// label, type and required flag are stored in the answer's own row.
constexpr Column kAnswerColumns[] = {
    kId,
    kWorkspace,
    column("booking_id", "bookingId", Kind::Text),
    column("question_id", "questionId", Kind::OptionalText),
    column("question_label_snapshot", "questionLabelSnapshot", Kind::Text),
    column("question_type_snapshot", "questionTypeSnapshot", Kind::Text).or_text("SHORT_TEXT"),
    column("required_snapshot", "requiredSnapshot", Kind::Flag),
    column("answer_text", "answerText", Kind::Text),
    column("order_index_snapshot", "orderIndexSnapshot", Kind::Integer),
    kCreatedAt,
    kServerVersion,
};

// Keyed by workspace, so a workspace has one settings row and a later change replaces it. These
// tables are passed as reference template arguments, which requires objects with static storage
// such as these.
constexpr Table kSettings{{"workspace_booking_settings", kSettingsColumns}, "workspace_id", kSettingsUpsertFailed};
constexpr Table kQuestions{{"workspace_booking_questions", kQuestionColumns}, "id", kQuestionUpsertFailed};
constexpr Table kLinks{{"workspace_booking_links", kLinkColumns}, "id", kLinkUpsertFailed};
constexpr Table kSlots{{"workspace_booking_availability_slots", kSlotColumns}, "id", kSlotUpsertFailed};
constexpr Table kConfirmedBookings{{"workspace_confirmed_bookings", kConfirmedBookingColumns}, "id",
                                   kConfirmedBookingUpsertFailed};
constexpr Table kAnswers{{"workspace_booking_answers", kAnswerColumns}, "id", kAnswerUpsertFailed};

// INSERT of every column in declared order; on a conflict of the key every
// other column takes the inserted value.
std::string upsert_sql(const Table& table) {
  // SQLite accepts the conflict target only if a primary key or unique index covers it. For
  // kSettings, with six columns, the key is workspace_id and the update sets the other five,
  // created_at included.
  return db::insert_into("INSERT", table, db::parameter_list(table)) + " ON CONFLICT(" +
         std::string(table.key_column) + ") DO UPDATE SET " + db::excluded_sets(table, table.key_column);
}

// The row's values by the table's columns, in declared order.
template <const Table& T>
class Row {
 public:
  // Stores a reference to the change and views of both ids, so all three must outlive the row. In
  // upsert they do: the write has returned before any of them goes away.
  Row(const Members& change, std::string_view workspace_id, std::string_view id,
      std::optional<std::int64_t> deleted_at, std::int64_t fallback)
      : change_(change), workspace_id_(workspace_id), id_(id), deleted_at_(deleted_at), fallback_(fallback) {}

  // The kind is known at compile time, so the other branches are discarded and the return type can
  // differ by column: a view for an id, an integer for a flag, an optional where NULL is allowed.
  // A new Kind needs its own branch, or it falls into the last one and is read as an optional
  // instant.
  template <std::size_t I>
  auto value() const {
    constexpr Column c = T.columns[I];
    const Members m = c.outer.empty() ? change_ : change_.inner(c.outer);
    if constexpr (c.kind == Kind::Id) return id_;
    else if constexpr (c.kind == Kind::Workspace) return workspace_id_;
    else if constexpr (c.kind == Kind::DeletedAt) return deleted_at_;
    else if constexpr (c.kind == Kind::Text) return m.text(c.key).value_or(std::string(c.text));
    else if constexpr (c.kind == Kind::OptionalText) return m.text(c.key);
    else if constexpr (c.kind == Kind::Integer || c.kind == Kind::Flag) {
      // Mapping the boolean to an optional integer gives both arms of the conditional below one
      // type. An explicit false becomes a present 0, which value_or keeps: a question's active
      // stores 0 for false, but 1 when the member is missing.
      const auto flag = [&] { return m.flag(c.key).transform([](bool b) { return std::int64_t{b ? 1 : 0}; }); };
      return (c.kind == Kind::Flag ? flag() : m.integer(c.key)).value_or(c.number);
    } else if constexpr (c.kind == Kind::OptionalInteger) return m.integer(c.key);
    else if constexpr (c.kind == Kind::Instant) return instant<I>();
    else return m.instant(c.key);
  }

  // Tries the column's own member, then the column named by after, then the caller's fallback.
  // With updatedAt missing and createdAt 1700, updated_at gets 1700; with both missing and a
  // fallback of 5000, both columns get 5000.
  template <std::size_t I>
  std::int64_t instant() const {
    constexpr Column c = T.columns[I];
    static_assert(c.outer.empty(), "instants are members of the change itself");
    if (const auto v = change_.instant(c.key)) return *v;
    if constexpr (c.after.empty()) {
      return fallback_;
    } else {
      constexpr std::size_t after = db::column_index(T, c.after);
      static_assert(after < T.columns.size(), "an instant falls back to a column of its table");
      // Follows the chain one column further. The chain has to end at a column without after; one
      // that led back to itself would compile and recurse without end.
      return instant<after>();
    }
  }

 private:
  const Members& change_;
  std::string_view workspace_id_;
  std::string_view id_;
  std::optional<std::int64_t> deleted_at_;
  std::int64_t fallback_;
};

template <const Table& T>
Status upsert(db::Connection& conn, std::string_view workspace_id, std::string_view id, const Json& change,
              std::optional<std::int64_t> deleted_at, std::int64_t fallback) {
  // Each table has its own instantiation and so its own text, built at the first call and reused;
  // C++ makes that initialisation thread-safe.
  static const std::string sql = upsert_sql(T);
  const Members m(change);
  const Row<T> row(m, workspace_id, id, deleted_at, fallback);
  // The lambda exists to unpack the column indexes 0 to size - 1 into one argument per column, in
  // the order of the placeholders. TRY leaves the lambda with the error, which upsert then returns
  // as its own result.
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> Status {
    TRY(db::run_write(conn, sql, T.failed, row.template value<I>()...));
    return {};
  }(std::make_index_sequence<T.columns.size()>{});
}

}  // namespace

Status apply_booking_settings_change(db::Connection& conn, std::string_view workspace_id, const Json& change,
                                     std::int64_t fallback) {
  // The empty id and absent deletion time are placeholders: kSettingsColumns has no column of
  // those kinds, so neither is read.
  return upsert<kSettings>(conn, workspace_id, {}, change, std::nullopt, fallback);
}

// A deletion is an upsert too: the row stays with deleted_at set, and an id not yet stored is
// inserted already marked. The other columns are still filled from the change, so members it lacks
// fall to their defaults.
Status apply_booking_question_change(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                     const Json& change, std::optional<std::int64_t> deleted_at,
                                     std::int64_t fallback) {
  return upsert<kQuestions>(conn, workspace_id, id, change, deleted_at, fallback);
}

Status apply_booking_link_change(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                 const Json& change, std::optional<std::int64_t> deleted_at, std::int64_t fallback) {
  return upsert<kLinks>(conn, workspace_id, id, change, deleted_at, fallback);
}

Status apply_booking_slot_change(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                 const Json& change, std::optional<std::int64_t> deleted_at, std::int64_t fallback) {
  return upsert<kSlots>(conn, workspace_id, id, change, deleted_at, fallback);
}

Status apply_confirmed_booking_change(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                      const Json& change, std::optional<std::int64_t> deleted_at,
                                      std::int64_t fallback) {
  return upsert<kConfirmedBookings>(conn, workspace_id, id, change, deleted_at, fallback);
}

Status apply_booking_answer_change(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                   const Json& change, std::int64_t fallback) {
  // No deletion time can be passed on, as kAnswerColumns has no column for it. The fallback serves
  // created_at alone, the only instant of this table.
  return upsert<kAnswers>(conn, workspace_id, id, change, std::nullopt, fallback);
}

}  // namespace tovemar::booking
