#include "platform/common/error.h"

#include <gtest/gtest.h>

#include <cerrno>

TEST(Error, OsErrorTextCarriesTheNumber) {
  EXPECT_EQ(vel::os_error_text(ECONNREFUSED), "Connection refused (os error 111)");
  EXPECT_EQ(vel::os_error_text(EEXIST), "File exists (os error 17)");
  EXPECT_EQ(vel::fail_errno(ENOENT).error().message, "No such file or directory (os error 2)");
}
