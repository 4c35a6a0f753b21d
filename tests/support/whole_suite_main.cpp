// The main of a test program whose suites CTest also runs whole, as one test each. Run so
// (`--skipped-exit-code=N`), its exit code says what a skip means for the whole: N when every test
// that ran was skipped (nothing the suite needs is there), and a failure when only some were, since
// then a part of the suite went unchecked while the whole looked fine. Without the option it is
// GoogleTest's own main.

#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>

namespace {

constexpr std::string_view kSkippedExitCodeOption = "--skipped-exit-code=";

// The option's value, taken out of the arguments; none when it is not given or not a number.
std::optional<int> take_skipped_exit_code(int& argc, char** argv) {
  std::optional<int> code;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (!argument.starts_with(kSkippedExitCodeOption)) {
      argv[kept++] = argv[i];
      continue;
    }
    const auto digits = argument.substr(kSkippedExitCodeOption.size());
    int value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc{} && end == digits.data() + digits.size()) code = value;
  }
  argc = kept;
  argv[argc] = nullptr;
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const auto skipped_exit_code = take_skipped_exit_code(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (!skipped_exit_code || result != 0) return result;
  const auto& unit = *::testing::UnitTest::GetInstance();
  const int skipped = unit.skipped_test_count();
  if (skipped == 0) return 0;
  if (skipped == unit.test_to_run_count()) return *skipped_exit_code;
  std::fprintf(stderr, "%d of the %d tests run were skipped: the suite passes only when all of them ran\n", skipped,
               unit.test_to_run_count());
  return 1;
}
