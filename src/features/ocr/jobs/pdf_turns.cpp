// The queue of PDF extractions.
#include "features/ocr/jobs/pdf_turns.h"

#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>

#include "util/lock_order.h"
#include "util/lock_ranks.h"

namespace tovemar::ocr {

namespace {

struct Turns {
  // Guards the queue and whether a thread is running it.
  RankedMutex lock{lock_ranks::kPdfTurns};
  std::deque<std::function<void()>> waiting;
  bool running = false;
};

// Never destroyed: a pool thread may still be running the queue when the
// process's statics go.
Turns& turns() {
  static Turns* const t = new Turns();
  return *t;
}

}  // namespace

void run_in_pdf_turn(std::function<void()> work) {
  Turns& t = turns();
  {
    std::lock_guard held(t.lock);
    t.waiting.push_back(std::move(work));
    if (t.running) return;
    t.running = true;
  }
  while (true) {
    std::function<void()> next;
    {
      std::lock_guard held(t.lock);
      if (t.waiting.empty()) {
        t.running = false;
        return;
      }
      next = std::move(t.waiting.front());
      t.waiting.pop_front();
    }
    try {
      next();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[tovemar] PDF extraction panicked: %s\n", e.what());
      std::fflush(stderr);
    } catch (...) {
      std::fprintf(stderr, "[tovemar] PDF extraction panicked\n");
      std::fflush(stderr);
    }
  }
}

}  // namespace tovemar::ocr
