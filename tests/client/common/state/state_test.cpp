/*
 * Runs Convert over states 0 to 6 and the numbers on either side, -1 and 7, which both give 0.
 */
#include "client/common/state/state.h"

#include <gtest/gtest.h>

namespace qv::state {
namespace {

TEST(State, ConvertGivesTheDashboardStatus) {
  struct Case {
    int state, status;
  } cases[] = {{-1, 0}, {0, -1}, {1, -1}, {2, -1}, {3, 0}, {4, -1}, {5, 1}, {6, 2}, {7, 0}};
  for (const auto& c : cases) EXPECT_EQ(Convert(static_cast<State>(c.state)), c.status) << c.state;
}

}  // namespace
}  // namespace qv::state
