#include <gtest/gtest.h>

#include "support/process.h"

using namespace testing_support;

TEST(Binary, PrintsVersion) {
  const auto r = run(stub_binary(), {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "quorvane-rc-stub 0.2.2\n");
  EXPECT_EQ(r.err, "");
}
