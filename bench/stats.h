// Order statistics of one series of samples. Plain values, no threads.
#pragma once

#include <cstddef>
#include <vector>

struct Summary {
  std::size_t n = 0;
  double min = 0;
  double median = 0;
  double p99 = 0;
  double p999 = 0;
  double max = 0;
  double mean = 0;
};

// Nearest-rank percentiles of `samples` (any unit; the result keeps it).
Summary summarize(std::vector<double> samples);

// The value at quantile q (0..1) of sorted samples, nearest rank.
double quantile_sorted(const std::vector<double>& sorted, double q);
