#pragma once
// Table tests of a function of one argument: each row an input and the
// result it must give.

#include <gtest/gtest.h>

namespace reelkite::testing {

/// One row of such a table.
template <class In, class Want = In>
struct mapping {
  In in;
  Want want;
};

/// Expects fn(row.in) == row.want for every row, each traced by its input.
template <class Rows, class Function>
void expectEach(const Rows& rows, Function fn) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(row.want, fn(row.in));
  }
}

}  // namespace reelkite::testing
