// The engine's threads on small test databases: its sizes for threads
// brought down to a block, so that a file is read ahead, written behind and
// flushed early from its first block on and every sort is split. The
// campaigns and the comparisons of a run with threads and one without use
// it, so that their small folders take each threaded path a large one takes.
#pragma once

#include "paradox/platform/Threads.h"

namespace kalvon::test {

inline paradox::EngineTuning threadsFromTheFirstBlock() {
  paradox::EngineTuning t;
  t.readWindow = 1;
  t.readWindowMost = 1;
  t.readAheadFrom = 0;
  t.writeBatch = 1;
  t.writeBatchMost = 1;
  t.writeBehindStart = 1;
  t.writeBehindFlush = 1;
  t.parallelSortMin = 2;
  t.sideFeedFrom = 0;
  t.sideFeedBatch = 1;
  return t;
}

}  // namespace kalvon::test
