// The progress bar's range, position and step (see ProgressModel.h).
#include "app/ProgressModel.h"

#include <algorithm>

namespace kalvon {

void ProgressModel::SetMax(int max) {
  max_ = std::max(max, min_);
  SetPosition(position_);
}

void ProgressModel::SetPosition(int position) {
  position_ = std::clamp(position, min_, max_);
}

void ProgressModel::StepIt() {
  // Computed in a wider type: a step near INT_MAX must not overflow.
  const long long next = static_cast<long long>(position_) + step_;
  position_ = next > max_ ? min_ : static_cast<int>(next);
}

double ProgressModel::Fraction() const {
  if (max_ <= min_) return 0.0;
  return static_cast<double>(position_ - min_) / (max_ - min_);
}

}  // namespace kalvon
