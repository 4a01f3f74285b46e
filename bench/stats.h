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

// P(X >= k) for X ~ Binomial(n, 1/2).
inline double BinomialUpperTail(int n, int k) {
  double tail = 0;
  for (int i = std::max(k, 0); i <= n; ++i) {
    tail += std::exp(std::lgamma(n + 1.0) - std::lgamma(i + 1.0) - std::lgamma(n - i + 1.0) -
                     n * std::log(2.0));
  }
  return std::min(tail, 1.0);
}

// Whether the median of paired ratios is at or below a goal, by the sign
// test: were the true median exactly the goal, each pair would fall on
// either side with even odds, so k of n pairs at or below it is a chance
// finding with probability P(X >= k). The goal is called met when that is
// under 5 %, not met when the same holds the other way, and undecided
// otherwise. The test assumes nothing about the spread of the ratios, which
// on a shared machine has long tails; it needs at least 5 pairs to decide
// anything (1/2^5 < 5 %).
struct SignTest {
  static constexpr double kAlpha = 0.05;
  int n = 0;
  int below = 0;           // pairs at or below the goal
  double p_met = 1;        // chance of this many or more below, at a median on the goal
  double p_not_met = 1;    // chance of this many or more above
  int pairs_needed = 0;    // about how many pairs decide, at the split seen; 0 if never

  bool met() const { return p_met < kAlpha; }
  bool not_met() const { return p_not_met < kAlpha; }
};

inline SignTest SignTestAtMost(const std::vector<double>& ratios, double goal) {
  SignTest test;
  test.n = static_cast<int>(ratios.size());
  for (double ratio : ratios) test.below += ratio <= goal;
  test.p_met = BinomialUpperTail(test.n, test.below);
  test.p_not_met = BinomialUpperTail(test.n, test.n - test.below);
  // With a share p of pairs below the goal, the count below after n pairs
  // is n*p against n/2 expected at the goal, with a spread of sqrt(n)/2; it
  // stands out at one-sided 5 % (z = 1.645) once n >= (1.645 / (2|p - 1/2|))^2.
  if (test.n > 0) {
    const double p = static_cast<double>(test.below) / test.n;
    const double lean = std::fabs(p - 0.5);
    if (lean > 0) {
      const double z = 1.645;
      test.pairs_needed = std::max(5, static_cast<int>(std::ceil(std::pow(z / (2 * lean), 2))));
    }
  }
  return test;
}

#endif  // ZORVIK_BENCH_STATS_H
