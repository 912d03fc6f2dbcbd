#include "common/Types.h"

#include <gtest/gtest.h>

TEST(Types, VersionStringIsDotted) {
  tvgstring v = tolvar::buildVersionString();
  EXPECT_EQ(v, "0.1.0");
}
