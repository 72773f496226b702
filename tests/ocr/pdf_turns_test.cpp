// The queue of PDF extractions: one at a time in order of arrival, a waiting
// one holding no thread, a failing one not stopping the rest; and a job's
// interrupt check that sees quitting.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "features/ocr/jobs/pdf_turns.h"
#include "features/ocr/store/ocr_state.h"
#include "platform/child_process.h"

namespace tovemar::ocr {
namespace {

TEST(OcrPdfTurns, AWaitingExtractionHoldsNoThreadAndRunsInItsTurn) {
  std::mutex m;
  std::vector<std::pair<int, std::thread::id>> ran;
  auto record = [&](int n) {
    std::lock_guard g(m);
    ran.emplace_back(n, std::this_thread::get_id());
  };
  std::promise<void> first_running, release_first;
  auto released = release_first.get_future().share();
  std::thread first([&] {
    run_in_pdf_turn([&, released] {
      record(1);
      first_running.set_value();
      released.wait();
    });
  });
  first_running.get_future().wait();
  const auto first_id = first.get_id();
  // Both return at once, while the first still runs.
  run_in_pdf_turn([&] { record(2); });
  run_in_pdf_turn([] { throw std::runtime_error("a page the library choked on"); });
  std::thread([&] { run_in_pdf_turn([&] { record(3); }); }).join();
  {
    std::lock_guard g(m);
    EXPECT_EQ(ran.size(), 1u);
  }
  release_first.set_value();
  first.join();
  ASSERT_EQ(ran.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ran[i].first, i + 1);
    EXPECT_EQ(ran[i].second, first_id) << "run by the thread of the extraction before it";
  }
  // Nothing running: the next one runs at once on the caller's thread.
  run_in_pdf_turn([&] { record(4); });
  ASSERT_EQ(ran.size(), 4u);
  EXPECT_EQ(ran[3].second, std::this_thread::get_id());
}

TEST(OcrPdfTurns, QuittingInterruptsAJobBeforeItsNextPage) {
  auto entry = make_ocr_job_entry({});
  const OcrClock clock;
  const auto started = clock.now();
  EXPECT_TRUE(check_ocr_job_interrupt(*entry, clock, started));
  platform::terminate_all_children();
  const auto quitting = check_ocr_job_interrupt(*entry, clock, started);
  platform::allow_children_again();
  ASSERT_FALSE(quitting);
  EXPECT_EQ(quitting.error(), "ai.ocr.error.canceled");
  EXPECT_TRUE(check_ocr_job_interrupt(*entry, clock, started));
}

}  // namespace
}  // namespace tovemar::ocr
