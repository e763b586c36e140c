#include "support/error.h"

#include <gtest/gtest.h>

TEST(FatalReport, ListsCausesIndented) {
  Error e = Error{"os error 98"}.context("failed to bind 127.0.0.1:8765");
  EXPECT_EQ(render_fatal(e),
            "Error: failed to bind 127.0.0.1:8765\n\nCaused by:\n    os error 98\n");
  EXPECT_EQ(render_fatal(Error{"plain"}), "Error: plain\n");
}
