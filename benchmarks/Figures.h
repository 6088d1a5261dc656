#pragma once

// The figures every benchmark prints: medians with their spread.
#include <algorithm>
#include <cstdio>
#include <vector>

namespace kavira::bench {

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One line: label, median, min and max in milliseconds, and the round count.
inline void print(const char *label, const std::vector<double> &values)
{
    if (values.empty()) {
        std::printf("%-36s no successful round\n", label);
        return;
    }
    std::printf("%-36s median %8.2f ms   min %8.2f ms   max %8.2f ms   (%zu rounds)\n", label, median(values),
                *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()),
                values.size());
}

} // namespace kavira::bench
