// The progress bar's range, position and step.
#include <gtest/gtest.h>

#include <climits>

#include "app/ProgressModel.h"

namespace kalvon {
namespace {

TEST(ProgressModel, StartsAsTheWindowLaysItOut) {
  ProgressModel p;
  EXPECT_EQ(p.Min(), 1);
  EXPECT_EQ(p.Max(), 33);
  EXPECT_EQ(p.Position(), 1);
  EXPECT_EQ(p.Step(), 1);
  EXPECT_EQ(p.Fraction(), 0.0);
}

TEST(ProgressModel, MaxOfNPlusOneIsFullAfterNSteps) {
  ProgressModel p;
  p.SetMax(15);
  for (int i = 0; i < 14; ++i) {
    EXPECT_LT(p.Fraction(), 1.0) << i;
    p.StepIt();
  }
  EXPECT_EQ(p.Position(), 15);
  EXPECT_EQ(p.Fraction(), 1.0);
}

TEST(ProgressModel, StepPastTheMaximumStartsAgainFromTheMinimum) {
  ProgressModel p;
  p.SetMax(3);
  p.SetPosition(3);
  p.StepIt();
  EXPECT_EQ(p.Position(), 1);
  p.StepIt();
  EXPECT_EQ(p.Position(), 2);
}

TEST(ProgressModel, PositionIsHeldInsideTheRange) {
  const struct {
    int set, held;
  } cases[] = {{0, 1}, {-5, 1}, {INT_MIN, 1}, {1, 1}, {7, 7}, {10, 10}, {11, 10}, {INT_MAX, 10}};
  for (const auto& c : cases) {
    ProgressModel p;
    p.SetMax(10);
    p.SetPosition(c.set);
    EXPECT_EQ(p.Position(), c.held) << c.set;
  }
}

TEST(ProgressModel, ResetToZeroShowsEmptyAndTheNextRunStepsFromTheMinimum) {
  ProgressModel p;
  p.SetMax(5);
  for (int i = 0; i < 4; ++i) p.StepIt();
  p.SetPosition(0);
  EXPECT_EQ(p.Fraction(), 0.0);
  p.StepIt();
  EXPECT_EQ(p.Position(), 2);
}

TEST(ProgressModel, LoweringTheMaximumPullsThePositionIn) {
  ProgressModel p;
  p.SetPosition(30);
  p.SetMax(4);
  EXPECT_EQ(p.Position(), 4);
  p.SetMax(-3);  // below the minimum: an empty range at the minimum
  EXPECT_EQ(p.Max(), 1);
  EXPECT_EQ(p.Position(), 1);
  EXPECT_EQ(p.Fraction(), 0.0);
  p.StepIt();
  EXPECT_EQ(p.Position(), 1);
}

TEST(ProgressModel, StepAtTheLargestMaximumDoesNotOverflow) {
  ProgressModel p;
  p.SetMax(INT_MAX);
  p.SetPosition(INT_MAX);
  p.StepIt();
  EXPECT_EQ(p.Position(), 1);
}

}  // namespace
}  // namespace kalvon
