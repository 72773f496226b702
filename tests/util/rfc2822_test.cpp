/*
 * Runs a table of date texts through parse_rfc2822, which gives milliseconds since 1970 in UTC, or
 * nothing when the text is not acceptable.
 */
#include <gtest/gtest.h>

#include "util/time.h"

namespace tovemar::time {
namespace {

TEST(UtilRfc2822, ReadsHttpDatesAndTheirVariants) {
  constexpr std::int64_t kAt = 1'445'412'480'000;  // 2015-10-21T07:28:00Z, a Wednesday
  // The accepted rows name one instant: 09:28 at +0200, 03:28 EDT (four hours behind) and 00:28
  // PDT (seven behind) are all 07:28 UTC. Seconds and the day name may be left out, but a zone is
  // required, and a day name that is given must match the date.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"Wed, 21 Oct 2015 07:28:00 GMT", kAt},
      {"wed, 21 oct 2015 07:28:00 gmt", kAt},
      {"21 Oct 2015 07:28:00 +0000", kAt},
      {"Wed,21 Oct 2015 07:28 UT", kAt},
      {"Wed, 21 Oct 2015 09:28:00 +0200", kAt},
      {"Wed, 21 Oct 2015 03:28:00 EDT", kAt},
      {"Wed, 21 Oct 2015 00:28:00 PDT", kAt},
      {"Wed, 21 Oct 15 07:28:00 Z", kAt},     // two-digit year
      {"Wed, 21 Oct 2015 07:28:00 A", kAt},   // military zones count as UTC
      {"Thu, 21 Oct 2015 07:28:00 GMT", std::nullopt},  // the day name disagrees
      {"Wed, 31 Sep 2015 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 24:00:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 J", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 +02", std::nullopt},
      {"2015-10-21T07:28:00Z", std::nullopt},
      {"Wednesday, 21-Oct-15 07:28:00 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, millis] : cases) EXPECT_EQ(parse_rfc2822(text), millis) << text;
}

}  // namespace
}  // namespace tovemar::time
