// Order statistics of repeated measurements: on a shared machine the median
// and the spread say more than any mean.
#ifndef ZORVIK_BENCH_STATS_H
#define ZORVIK_BENCH_STATS_H

#include <algorithm>
#include <cmath>
#include <vector>

// The q-quantile (0 <= q <= 1), interpolated between neighbours.
inline double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const double position = q * (values.size() - 1);
  const size_t below = static_cast<size_t>(position);
  const size_t above = std::min(below + 1, values.size() - 1);
  return values[below] + (position - below) * (values[above] - values[below]);
}

inline double Median(const std::vector<double>& values) { return Quantile(values, 0.5); }
inline double Max(const std::vector<double>& values) { return Quantile(values, 1); }

// The value farthest from zero, sign kept: the worst error of a series.
inline double Worst(const std::vector<double>& values) {
  double worst = 0;
  for (double value : values) {
    if (std::fabs(value) > std::fabs(worst)) worst = value;
  }
  return worst;
}

#endif  // ZORVIK_BENCH_STATS_H
