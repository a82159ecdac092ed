// The progress bar's behaviour, apart from its drawing: a range from
// Min to Max, a Position held inside it, and a step command that advances by
// Step and starts again from Min when it would pass Max. The bar is drawn
// as the share (Position - Min) / (Max - Min), so a position set below the
// minimum (held at the minimum) shows an empty bar, and a bar whose maximum
// is N + 1 is full after N steps from the start.
#pragma once

namespace kalvon {

class ProgressModel {
 public:
  int Min() const { return min_; }
  int Max() const { return max_; }
  int Position() const { return position_; }
  int Step() const { return step_; }

  // A maximum below the minimum is raised to it; the position is held
  // inside the new range.
  void SetMax(int max);
  // Held inside the range: below Min gives Min, above Max gives Max.
  void SetPosition(int position);
  // Position + Step; past Max the bar starts again from Min.
  void StepIt();

  // The filled share of the bar, 0 (empty) to 1 (full).
  double Fraction() const;

 private:
  int min_ = 1;
  int max_ = 33;
  int position_ = 1;
  int step_ = 1;
};

}  // namespace kalvon
