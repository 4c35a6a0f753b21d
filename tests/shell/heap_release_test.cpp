#include "shell/heap_release.hpp"

#include "engine/body_buffer_pool.hpp"
#include "engine/dev_traffic.hpp"
#include "storage/session_repository.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace norvanta::shell {
namespace {

// Each look gives the exchanges under way; `releases` marks the looks that release ('R').
struct Case {
  const char* name;
  std::vector<std::size_t> in_progress;
  std::string releases;
};

TEST(QuietAfterTraffic, ReleasesOncePerBurstAfterTwoQuietLooks) {
  const std::vector<Case> cases = {
      {"never any traffic", {0, 0, 0, 0}, "...."},
      {"a burst then quiet", {5, 0, 0, 0, 0}, "..R.."},
      {"traffic resumes before the second quiet look", {5, 0, 3, 0, 0}, "....R"},
      {"traffic that never pauses", {1, 2, 3, 4}, "...."},
      {"two bursts, two releases", {7, 0, 0, 1, 0, 0}, "..R..R"},
  };
  for (const Case& c : cases) {
    QuietAfterTraffic quiet(2);
    std::string seen;
    for (std::size_t in_progress : c.in_progress) seen += quiet.release_now(in_progress) ? 'R' : '.';
    EXPECT_EQ(seen, c.releases) << c.name;
  }
}

// Traffic that starts and ends between two looks (one quick download) is seen all the same: the
// body buffers it left in the pool are freed once it has been quiet.
TEST(HeapRelease, ABurstBetweenTwoLooksStillFreesThePooledBodyBuffers) {
  norvanta::testing::TempDir dir;
  boost::asio::thread_pool runtime(1);
  auto state = commands::new_app_state(dir.path(), runtime.get_executor()).value();
  auto session = storage::insert_session(state->db, "burst");
  ASSERT_TRUE(session.has_value());
  auto& manager = *state->session_manager;
  boost::asio::co_spawn(runtime, release_heap_after_traffic(state, std::chrono::milliseconds(20)),
                        boost::asio::detached);

  manager.body_buffers()->give_back(storage::Bytes(2u << 20));
  engine::generate_dev_traffic(manager, session->id, 1);
  manager.flush();
  EXPECT_TRUE(norvanta::testing::eventually([&] { return manager.body_buffers()->pooled_bytes() == 0; }));

  state.reset();  // the next look finds the state gone and ends
  runtime.join();
}

}  // namespace
}  // namespace norvanta::shell
