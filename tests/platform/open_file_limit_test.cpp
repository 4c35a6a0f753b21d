#include "platform/open_file_limit.hpp"

#include <gtest/gtest.h>

namespace norvanta::platform {
namespace {

// Puts the process's limit back whatever the test did to it.
class SavedLimit {
 public:
  SavedLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~SavedLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  const rlimit& saved() const { return saved_; }

 private:
  rlimit saved_{};
};

rlim_t soft_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

TEST(OpenFileLimit, TheSoftLimitRisesToTheHardLimit) {
  SavedLimit saved;
  const rlim_t hard = saved.saved().rlim_max;
  if (hard < 64) GTEST_SKIP() << "the hard limit leaves no room to lower the soft one";
  for (rlim_t start : {rlim_t{32}, hard}) {
    rlimit lowered{start, hard};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    auto raised = raise_open_file_limit();
    ASSERT_TRUE(raised) << raised.error();
    EXPECT_EQ(*raised, hard);
    EXPECT_EQ(soft_limit(), hard);
  }
}

}  // namespace
}  // namespace norvanta::platform
