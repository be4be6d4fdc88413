// Checks of a progress report sequence: the fixed fractions an operation
// reports at its milestones, with live reports (from a running tool) allowed
// between them.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <vector>

namespace movelira::test {

// True when `reports` stay within 0..1, never go backwards, and hold every
// value of `fixed` in order (live reports may come between them).
inline ::testing::AssertionResult reports_hold_in_order(const std::vector<double>& reports,
                                                        const std::vector<double>& fixed, double tolerance = 1e-9) {
    std::ostringstream seen;
    for (double r : reports) seen << r << ' ';
    for (size_t i = 0; i < reports.size(); ++i) {
        if (!(reports[i] >= 0.0 && reports[i] <= 1.0))
            return ::testing::AssertionFailure() << "report " << i << " outside 0..1: " << seen.str();
        if (i > 0 && reports[i] < reports[i - 1] - tolerance)
            return ::testing::AssertionFailure() << "report " << i << " goes backwards: " << seen.str();
    }
    size_t next = 0;
    for (double r : reports)
        if (next < fixed.size() && std::abs(r - fixed[next]) <= tolerance) ++next;
    if (next < fixed.size())
        return ::testing::AssertionFailure() << "fixed report " << fixed[next] << " missing or out of order: "
                                             << seen.str();
    return ::testing::AssertionSuccess();
}

}  // namespace movelira::test
