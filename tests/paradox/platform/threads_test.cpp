// The engine's threads: what escapes a thread's work reaches the thread
// that joins it, and never ends the program.
#include "paradox/platform/Threads.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "paradox/platform/Errors.h"

namespace {

using paradox::EDBEngineError;
using paradox::ErrorKind;

// A thread's work that fails: the joiner gets that very failure, once; a
// later join and the Worker's end are quiet. Without a thread to be had the
// case has nothing to show.
TEST(Worker, WhatEscapesTheWorkIsThrownByJoinAsItWas) {
  {
    auto w = paradox::startThread([] { throw std::bad_alloc(); });
    if (!w) GTEST_SKIP() << "no thread to be had";
    EXPECT_THROW(w->join(), std::bad_alloc);
    EXPECT_NO_THROW(w->join());
  }
  {
    auto w = paradox::startThread(
        [] { throw EDBEngineError("Cannot write x.DB: disk full", ErrorKind::DiskFull); });
    ASSERT_TRUE(w);
    try {
      w->join();
      ADD_FAILURE() << "join() returned";
    } catch (const EDBEngineError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::DiskFull);
      EXPECT_EQ(std::string(e.what()), "Cannot write x.DB: disk full");
    }
  }
  // Never joined: the failure goes with the Worker, the program goes on.
  for (int i = 0; i < 4; ++i) {
    auto w = paradox::startThread([] { throw std::runtime_error("lost"); });
    ASSERT_TRUE(w);
  }
  auto fine = paradox::startThread([] {});
  ASSERT_TRUE(fine);
  EXPECT_NO_THROW(fine->join());
}

}  // namespace
