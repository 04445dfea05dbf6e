// The access queue engine without the interpreter: turns among threads, each
// with its own queue object, as among processes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/access_queue.h"

namespace {

namespace fs = std::filesystem;
using core::file::Queue;

class AccessQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "queue-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/counter.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  Queue make(double timeout = 10, double threshold = 10) const {
    return Queue(path_, dir_, "counter.json", timeout, threshold);
  }
  std::vector<std::string> markers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      if (name != "counter.json") names.push_back(name);
    }
    return names;
  }
  std::string dir_;
  std::string path_;
};

// Runs `threads` workers at once, each holding `turns` turns in a row; counts
// how many held a turn at the same moment.
int run_together(const std::function<Queue()>& make, int threads, int turns,
                 std::atomic<int>& done) {
  std::atomic<int> holding{0};
  std::atomic<int> most{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < turns; ++i) {
        Queue q = make();
        if (!q.acquire(nullptr)) continue;
        int now = ++holding;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --holding;
        q.release();
        ++done;
      }
    });
  }
  go = true;
  for (auto& w : workers) w.join();
  return most.load();
}

TEST_F(AccessQueueTest, OneHolderAtATime) {
  std::atomic<int> done{0};
  EXPECT_EQ(run_together([&] { return make(); }, 6, 10, done), 1);
  EXPECT_EQ(done.load(), 60);
  EXPECT_TRUE(markers().empty());
}

TEST_F(AccessQueueTest, ALockOfAnotherAccessIsNeverDeletedByOneThatGaveUp) {
  Queue holder = make();
  ASSERT_TRUE(holder.acquire(nullptr));
  Queue late = make(0.05, 10);
  EXPECT_FALSE(late.acquire(nullptr));
  late.release();
  EXPECT_TRUE(fs::exists(holder.lock_path()));
  holder.release();
  EXPECT_TRUE(markers().empty());
}

}  // namespace
