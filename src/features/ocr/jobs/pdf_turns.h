// PDF extractions take the PDF library one at a time, in the order they
// asked for it. A waiting extraction holds no thread: its work waits in a
// queue and the thread that ends one extraction runs the next, so a burst
// of PDF uploads keeps one thread of the blocking pool busy, never all of
// them, and every other command still finds a free one.
#pragma once

#include <functional>

namespace tovemar::ocr {

// Runs `work` when its turn comes. With no extraction running it runs at
// once on this thread, which then also runs those queued meanwhile before
// returning; otherwise it is queued and this returns at once, the work to
// run later on the thread of the extraction before it. A work that throws
// is reported on standard error and the next one runs.
void run_in_pdf_turn(std::function<void()> work);

}  // namespace tovemar::ocr
