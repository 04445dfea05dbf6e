// The access queue engine without the interpreter: turns among threads, each
// with its own queue object, as among processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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

// A thread that holds a turn, which `take` takes (both phases by default),
// until told to give it back.
class Holding {
 public:
  explicit Holding(
      std::function<Queue()> make,
      std::function<bool(Queue&)> take = [](Queue& q) { return q.acquire(nullptr); }) {
    thread_ = std::thread([this, make, take] {
      Queue q = make();
      held_ = take(q);
      placed_ = true;
      while (!give_back_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (held_) q.release();
    });
    while (!placed_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Holding() { end(); }
  void end() {
    give_back_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool held() const { return held_; }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> placed_{false};
  std::atomic<bool> give_back_{false};
  std::thread thread_;
};

// A waiter told that no other thread gives a turn back does not wait for one
// that another thread's access holds, but still waits for its own thread's
// other accesses, and takes the turn as usual once it is free.
TEST_F(AccessQueueTest, AWaitGivesUpOnlyOnATurnThatAnotherThreadHolds) {
  {
    Holding other([&] { return make(); });
    ASSERT_TRUE(other.held());
    Queue waiter = make(30, 60);  // would wait half a minute
    waiter.give_up_on_other_threads(true);
    EXPECT_FALSE(waiter.acquire(nullptr));
    EXPECT_TRUE(waiter.gave_up());
    waiter.release();
    EXPECT_TRUE(fs::exists(path_ + ".lock"));  // the other thread's markers stay
    other.end();
    EXPECT_TRUE(waiter.acquire(nullptr));
    EXPECT_FALSE(waiter.gave_up());
    waiter.release();
  }
  Queue own = make();
  ASSERT_TRUE(own.acquire(nullptr));
  Queue waiter = make(0.05, 60);
  waiter.give_up_on_other_threads(true);
  EXPECT_FALSE(waiter.acquire(nullptr));
  EXPECT_FALSE(waiter.gave_up());  // ran out
  waiter.release();
  own.release();
  EXPECT_TRUE(markers().empty());
}

// An access may take its turn by its id marker alone (phase 2 without phase
// 1): a waiter that holds the lock marker and finds such a marker of another
// thread listed before its own gives up on it too. The listing order of the
// ids is the folder's, so a waiter listed first takes the turn instead: new
// waiters (and new holders) are tried until one meets the holder's first.
TEST_F(AccessQueueTest, AWaitGivesUpOnAnIdMarkerThatAnotherThreadHoldsTheTurnBy) {
  bool gave_up = false;
  for (int holder = 0; holder < 16 && !gave_up; ++holder) {
    Holding other([&] { return make(); },
                  [](Queue& q) { return q.wait_next(q.deadline(), nullptr); });
    ASSERT_TRUE(other.held());
    for (int attempt = 0; attempt < 16 && !gave_up; ++attempt) {
      Queue waiter = make(5, 60);
      waiter.give_up_on_other_threads(true);
      if (!waiter.acquire(nullptr)) {
        ASSERT_TRUE(waiter.gave_up()) << "waited the turn out";
        gave_up = true;
      }
      waiter.release();
      // Given up while another id marker is live, the lock marker stays until
      // it counts as abandoned; the next attempt starts without it.
      fs::remove(path_ + ".lock");
    }
  }
  EXPECT_TRUE(gave_up);
}

// An empty marker that a process no longer alive left without a lock (an
// older build's), dated 100 seconds ago.
void left_old(const std::string& path) {
  std::fclose(std::fopen(path.c_str(), "w"));
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(100));
}

// Markers that a process no longer alive left without a lock (an older build's),
// older than the threshold, are abandoned: the waiter deletes them and takes
// the turn instead of giving up. Markers that another thread of this process
// holds are held however old they are: the waiter gives up on them.
TEST_F(AccessQueueTest, AWaitThatGivesUpStillTakesOverAbandonedMarkers) {
  for (const char* name : {"/counter.json.lock", "/counter.json.id.7"}) left_old(dir_ + name);
  Queue waiter = make(0.2, 0.2);
  waiter.give_up_on_other_threads(true);
  EXPECT_TRUE(waiter.acquire(nullptr));
  EXPECT_FALSE(waiter.gave_up());
  waiter.release();
  EXPECT_TRUE(markers().empty());

  Holding stopped([&] { return make(0.2, 0.2); });
  ASSERT_TRUE(stopped.held());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  Queue late = make(0.2, 0.2);
  late.give_up_on_other_threads(true);
  EXPECT_FALSE(late.acquire(nullptr));
  EXPECT_TRUE(late.gave_up());
  late.release();
}

// Runs `body` in a forked child, which exits with what it returns (3 when it
// throws); `exit_code` waits for the child and gives that code (-1 when it did
// not exit).
pid_t fork_child(const std::function<int()>& body) {
  core::file::install_fork_handlers();
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 3;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  return pid;
}

int exit_code(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Another process's turn is waited for, also by a process forked from one
// whose other thread holds the turn: those markers are no longer its own.
TEST_F(AccessQueueTest, AWaitThatGivesUpStillWaitsForAnotherProcess) {
  Holding parent_thread([&] { return make(); });
  ASSERT_TRUE(parent_thread.held());
  pid_t pid = fork_child([&] {
    Queue waiter(path_, dir_, "counter.json", 0.3, 60);
    waiter.give_up_on_other_threads(true);
    const bool taken = waiter.acquire(nullptr);
    waiter.release();
    return taken ? 1 : waiter.gave_up() ? 2 : 0;
  });
  ASSERT_GE(pid, 0);
  EXPECT_EQ(exit_code(pid), 0) << "1: took a held turn, 2: gave up, 3: failed";
}

// Markers abandoned and taken over by another process leave that process's
// turn to be waited for as any other.
TEST_F(AccessQueueTest, AWaitThatGivesUpWaitsForAProcessThatTookOverAbandonedMarkers) {
  left_old(path_ + ".lock");
  int taken[2], done[2];
  ASSERT_EQ(::pipe(taken), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = fork_child([&] {
    Queue q(path_, dir_, "counter.json", 0.2, 0.2);
    char byte = q.acquire(nullptr) ? 1 : 2;
    if (::write(taken[1], &byte, 1) != 1 || ::read(done[0], &byte, 1) != 1) return 3;
    q.release();
    return 0;
  });
  ASSERT_GE(pid, 0);
  char byte = 0;
  ASSERT_EQ(::read(taken[0], &byte, 1), 1);
  EXPECT_EQ(byte, 1);
  Queue waiter = make(0.3, 60);
  waiter.give_up_on_other_threads(true);
  EXPECT_FALSE(waiter.acquire(nullptr));
  EXPECT_FALSE(waiter.gave_up());
  waiter.release();
  ASSERT_EQ(::write(done[1], &byte, 1), 1);
  EXPECT_EQ(exit_code(pid), 0);
  for (int fd : {taken[0], taken[1], done[0], done[1]}) ::close(fd);
}

// Forks while other threads run accesses as fast as they go, so that some
// forks land while one of them holds the queue's process-wide state: each
// child must still get a turn (here in a folder of its own) and end. A child
// that does not end within `kChildTime` is taken for hung and stops the test.
TEST_F(AccessQueueTest, AChildForkedAmidAccessesGetsItsTurn) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator is not locked around a fork: a child forked
  // while another thread allocates may wait in malloc for ever.
  GTEST_SKIP() << "the sanitizer's allocator is not fork-safe while other threads allocate";
#endif
  core::file::install_fork_handlers();
  const std::string own = dir_ + "/child";
  ASSERT_TRUE(fs::create_directory(own));
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&, t] {
      for (int k = 0; !stop; ++k) {
        // Long names that differ only at their end make every look-up in the
        // queue's table of releases (behind its process-wide mutex) longer.
        const std::string name =
            std::string(200, 'n') + std::to_string(t) + "-" + std::to_string(k % 300) + ".json";
        Queue q(dir_ + "/" + name, dir_, name, 10, 10);
        if (q.acquire(nullptr)) q.release();
      }
    });
  }
  constexpr auto kChildTime = std::chrono::seconds(10);
  int forks = 0, hung = 0, failed = 0;
  for (; forks < 200 && hung == 0; ++forks) {
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    pid_t pid = ::fork();
    if (pid < 0) {
      ++failed;
      break;
    }
    if (pid == 0) {
      int code = 2;
      try {
        Queue q(own + "/shared.json", own, "shared.json", 5, 5);
        code = q.acquire(nullptr) ? 0 : 1;
        q.release();
      } catch (...) {
      }
      ::_exit(code);
    }
    const auto until = std::chrono::steady_clock::now() + kChildTime;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ++hung;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!hung && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) ++failed;
  }
  stop = true;
  for (auto& w : workers) w.join();
  EXPECT_EQ(hung, 0) << "a child hung after " << forks << " forks";
  EXPECT_EQ(failed, 0);
}

}  // namespace
