/*
 * Reduces a series of samples to its summary figures by sorting a private copy once and picking
 * ranks from it.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>
#include <numeric>

double quantile_sorted(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const double rank = std::ceil(q * static_cast<double>(sorted.size()));
  // Ranks count from 1: five samples at q 0.5 give ceil(2.5) = 3, so index 2. Rank 0 maps to the
  // first sample.
  const std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
  return sorted[std::min(index, sorted.size() - 1)];
}

Summary summarize(std::vector<double> samples) {
  Summary s;
  s.n = samples.size();
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  s.min = samples.front();
  s.median = quantile_sorted(samples, 0.5);
  s.p99 = quantile_sorted(samples, 0.99);
  s.p999 = quantile_sorted(samples, 0.999);
  s.max = samples.back();
  s.mean = std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
  return s;
}
