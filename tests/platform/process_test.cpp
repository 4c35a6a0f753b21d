#include "platform/process.hpp"

#include "support/file_wait.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace norvanta::platform {
namespace {

TEST(SystemProcessRunner, PassesEachArgumentAsItStandsWithoutAShell) {
  const std::vector<std::string> arguments{"%s|", "two words", "$HOME", "'quoted'", "a;b", ""};
  auto ran = system_process_runner()->run("/usr/bin/printf", {arguments[0], arguments[1], arguments[2], arguments[3],
                                                                arguments[4], arguments[5]});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->exit_code, 0);
  EXPECT_EQ(ran->standard_output, "two words|$HOME|'quoted'|a;b||");
}

TEST(SystemProcessRunner, CollectsBothOutputsAndTheExitCode) {
  auto ran = system_process_runner()->run("/bin/sh", {"-c", "echo out; echo err >&2; head -c 200000 /dev/zero >&2; exit 3"});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->exit_code, 3);
  EXPECT_EQ(ran->standard_output, "out\n");
  EXPECT_EQ(ran->standard_error.size(), 4u + 200000u);  // a full pipe does not stall the child
}

TEST(SystemProcessRunner, AProgramThatIsNotThereIsAStartError) {
  auto runner = system_process_runner();
  EXPECT_FALSE(runner->run("/nonexistent/tool", {}));
  EXPECT_FALSE(runner->run("sh", {"-c", "true"}));  // no search of PATH: names are not paths
  EXPECT_FALSE(runner->start_detached("/nonexistent/browser", {"https://example.com"}));
}

// A tool that hangs is stopped at the time limit, with what it started, and reported by name;
// one that closes its outputs and stays is stopped as well.
TEST(SystemProcessRunner, StopsAToolThatHangsAndNamesIt) {
  norvanta::testing::TempDir dir;
  const struct {
    const char* name;
    const char* body;
  } cases[] = {
      {"certutil", "sleep 30\n"},
      {"gsettings", "exec >/dev/null 2>&1\nsleep 30\n"},
  };
  const auto runner = system_process_runner(std::chrono::milliseconds(200));
  for (const auto& c : cases) {
    const auto tool = dir.path() / c.name;
    std::ofstream(tool) << "#!/bin/sh\n" << c.body;
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    auto ran = runner->run(tool.string(), {"-L"});
    ASSERT_FALSE(ran) << c.name;
    EXPECT_EQ(ran.error(), tool.string() + " did not finish within 200 ms and was stopped");
  }
  // A tool that ends is left to end: under a limit it cannot reach however loaded the machine, what
  // it wrote comes back whole.
  auto quick = system_process_runner(std::chrono::seconds(60))->run("/bin/sh", {"-c", "echo done"});
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_EQ(quick->standard_output, "done\n");
}

TEST(SystemProcessRunner, ADetachedChildGetsItsArgumentsAndIsNotWaitedFor) {
  norvanta::testing::TempDir dir;
  const auto script = dir.path() / "browser";
  const auto record = dir.path() / "argv";
  const auto release = dir.path() / "release";
  // The fake browser records its arguments, then stays until the test releases it: a runner that
  // waited for it would never return.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" << record.string() << ".tmp\"\nmv \""
                        << record.string() << ".tmp\" \"" << record.string() << "\"\nwhile [ -d \"" << dir.path().string()
                        << "\" ] && [ ! -e \"" << release.string() << "\" ]; do sleep 0.05; done\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ASSERT_TRUE(system_process_runner()->start_detached(script.string(), {"https://example.com/?a=1&b=2"}));
  EXPECT_EQ(norvanta::testing::wait_for_file_text(record), "1\nhttps://example.com/?a=1&b=2\n");
  std::ofstream(release) << "";
}

}  // namespace
}  // namespace norvanta::platform
