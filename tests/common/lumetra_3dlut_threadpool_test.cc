#include "common/lumetra_3dlut_threadpool.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/lumetra_3dlut.h"
#include "support/log_capture.h"

namespace lumetra {
namespace {

using colormath::Lut3dThreadPool;
using std::chrono_literals::operator""ms;

// Thread ids of this process whose name is `name`.
std::vector<pid_t> ThreadsNamed(const std::string& name) {
  std::vector<pid_t> tids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return tids;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string comm_name;
    std::getline(comm, comm_name);
    if (comm_name == name) tids.push_back(static_cast<pid_t>(std::stoi(entry->d_name)));
  }
  closedir(dir);
  return tids;
}

TEST(Lut3dThreadPoolTest, ThreeNamedWorkersAtLoad) {
  ThreadPool* pool = Lut3dThreadPool::Pool();
  ASSERT_NE(pool, nullptr);
  EXPECT_TRUE(pool->Available());
  EXPECT_EQ(pool->WorkerCount(), 3u);
  // The workers name themselves as they start.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ThreadsNamed("3dlut_worker").size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ThreadsNamed("3dlut_worker").size(), 3u);
}

// The scheduler state letter of thread `tid` of this process ('R', 'S', ...).
char ThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // pid (comm) state ...: the name may hold spaces, the state follows its ')'.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

// A LUT job whose three workers all stall in the first piece they take, the
// way a preempted worker does: the calling thread computes everything nobody
// holds, so when it has to wait, what the stalled workers hold back is a
// few rows each, not whole planes; once they go on the result is the same as
// on one thread.
TEST(Lut3dThreadPoolTest, CallerFinishesAJobWhoseWorkersAllStall) {
  using Lut = colormath::Lut3d<float, 17>;
  ThreadPool* pool = Lut3dThreadPool::Pool();
  ASSERT_TRUE(pool->Available());
  const std::thread::id caller = std::this_thread::get_id();
  const pid_t caller_tid = gettid();
  std::atomic<size_t> calls{0};
  std::atomic<size_t> stalled{0};
  std::atomic<bool> release{false};
  std::mutex mutex;
  std::set<std::thread::id> seen;
  const auto first_call = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.insert(std::this_thread::get_id()).second;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const auto wait_until = [&](const std::function<bool()>& done) {
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  };
  const Lut::Function f = [&](float x) {
    calls.fetch_add(1);
    if (first_call()) {
      if (std::this_thread::get_id() == caller) {
        // Every worker takes a piece before the caller goes on.
        wait_until([&] { return stalled.load() == Lut3dThreadPool::kWorkerCount; });
      } else {
        ++stalled;
        wait_until([&] { return release.load(); });
      }
    }
    return x * x;
  };
  size_t calls_when_caller_waits = 0;
  std::thread observer([&] {
    // The caller sleeps only once it has nothing left to compute and its
    // short watch for the stalled pieces ran out.
    wait_until([&] { return stalled.load() == Lut3dThreadPool::kWorkerCount; });
    wait_until([&] { return ThreadState(caller_tid) == 'S'; });
    calls_when_caller_waits = calls.load();
    release = true;
  });
  const Lut lut(f);
  observer.join();
  ASSERT_EQ(stalled.load(), Lut3dThreadPool::kWorkerCount);
  const size_t held_back_nodes = (Lut::kValueCount - calls_when_caller_waits) / 3;
  EXPECT_LT(held_back_nodes, Lut::kPlaneNodes);
  EXPECT_EQ(calls.load(), Lut::kValueCount);
  EXPECT_FALSE(Lut3dThreadPool::Busy());
  // The same LUT on the calling thread alone (the pool held).
  ASSERT_TRUE(Lut3dThreadPool::TryAcquire(pool));
  const Lut expected([](float x) { return x * x; });
  Lut3dThreadPool::Join(pool);
  EXPECT_EQ(std::memcmp(lut.Data(), expected.Data(), Lut::kValueCount * sizeof(float)), 0);
}

TEST(Lut3dThreadPoolTest, WorkersRunRealTimeOrKeepDefaultPolicy) {
  // With the right to real-time scheduling the workers run SCHED_FIFO at
  // priority 2 with reset-on-fork; without it the request fails and they
  // keep the default policy. Either way they work (the other tests).
  for (pid_t tid : ThreadsNamed("3dlut_worker")) {
    const int policy = sched_getscheduler(tid);
    sched_param param{};
    ASSERT_EQ(sched_getparam(tid, &param), 0);
    if ((policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO) {
      EXPECT_NE(policy & SCHED_RESET_ON_FORK, 0);
      EXPECT_EQ(param.sched_priority, 2);
    } else {
      EXPECT_EQ(policy, SCHED_OTHER);
    }
  }
}

TEST(ThreadPoolTest, DoWorkStatusBits) {
  ThreadPool pool(0, "test_pool");  // no workers: only the helping thread runs tasks
  int runs = 0;
  ThreadPool::TaskQueue tasks;
  tasks.push([&runs] { ++runs; });
  tasks.push([&runs] { ++runs; });
  EXPECT_EQ(pool.QueueTasks(std::move(tasks)), 0);
  EXPECT_TRUE(tasks.empty());
  EXPECT_EQ(pool.DoWork(true), ThreadPool::kRan);
  EXPECT_EQ(pool.DoWork(true), ThreadPool::kRan | ThreadPool::kBatchDone);
  EXPECT_EQ(runs, 2);
  // Nothing queued and the batch done: no wait.
  EXPECT_EQ(pool.DoWork(true), ThreadPool::kBatchDone);
}

TEST(ThreadPoolTest, EmptyQueueChangesNothing) {
  ThreadPool pool(0, "test_pool");
  ThreadPool::TaskQueue empty;
  EXPECT_EQ(pool.QueueTasks(std::move(empty)), 0);
  EXPECT_EQ(pool.DoWork(true), ThreadPool::kBatchDone);
}

TEST(ThreadPoolTest, StopDiscardsQueuedTasksAndEndsIdleWorkers) {
  std::atomic<int> runs{0};
  {
    ThreadPool pool(2, "test_pool");
    EXPECT_EQ(pool.WorkerCount(), 2u);
    pool.Stop();
    EXPECT_EQ(pool.WorkerCount(), 0u);
    EXPECT_FALSE(pool.Available());
    // Queued after the stop: no worker takes them and Stop discards them.
    ThreadPool::TaskQueue tasks;
    for (int i = 0; i < 5; ++i) tasks.push([&runs] { ++runs; });
    pool.QueueTasks(std::move(tasks));
    pool.Stop();
    EXPECT_EQ(pool.DoWork(true), ThreadPool::kStopped | ThreadPool::kBatchDone);
  }
  EXPECT_EQ(runs.load(), 0);
}

TEST(ThreadPoolTest, FailedThreadStartLeavesSerialPool) {
  test::LogCapture logs;
  int started = 0;
  ThreadPool pool(3, "test_pool", [&started](std::function<void()> body) {
    if (started == 1)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    ++started;
    return std::thread(std::move(body));
  });
  EXPECT_EQ(pool.WorkerCount(), 0u);
  EXPECT_FALSE(pool.Available());
  EXPECT_TRUE(logs.ContainsSubstr(android::base::ERROR, "failed to start test_pool thread 1"));

  // A job on that pool computes every plane on the calling thread.
  const std::thread::id self = std::this_thread::get_id();
  std::array<int, 17> runs{};
  bool all_on_caller = true;
  EXPECT_EQ(Lut3dThreadPool::RunPlanes(
                [&](size_t plane) {
                  ++runs[plane];
                  all_on_caller = all_on_caller && std::this_thread::get_id() == self;
                  return 0;
                },
                &pool),
            0);
  EXPECT_TRUE(all_on_caller);
  for (int count : runs) EXPECT_EQ(count, 1);
  EXPECT_FALSE(Lut3dThreadPool::Busy());
}

TEST(Lut3dThreadPoolTest, BusyPoolComputesOnCallerAndKeepsFlag) {
  ThreadPool* pool = Lut3dThreadPool::Pool();
  ASSERT_TRUE(Lut3dThreadPool::TryAcquire(pool));
  EXPECT_TRUE(Lut3dThreadPool::Busy());
  EXPECT_FALSE(Lut3dThreadPool::TryAcquire(pool));

  const std::thread::id self = std::this_thread::get_id();
  std::vector<size_t> order;
  bool all_on_caller = true;
  EXPECT_EQ(Lut3dThreadPool::RunPlanes([&](size_t plane) {
              order.push_back(plane);
              all_on_caller = all_on_caller && std::this_thread::get_id() == self;
              return 0;
            }),
            0);
  EXPECT_TRUE(all_on_caller);
  ASSERT_EQ(order.size(), 17u);
  for (size_t p = 0; p < order.size(); ++p) EXPECT_EQ(order[p], p);
  EXPECT_TRUE(Lut3dThreadPool::Busy());

  // A null pool returns at once and leaves the flag set.
  Lut3dThreadPool::Join(nullptr);
  EXPECT_TRUE(Lut3dThreadPool::Busy());
  // Joining the (idle) pool ends the batch at once and clears the flag.
  Lut3dThreadPool::Join(pool);
  EXPECT_FALSE(Lut3dThreadPool::Busy());
}

TEST(Lut3dThreadPoolTest, SerialFailureStopsLaterPlanes) {
  ThreadPool* pool = Lut3dThreadPool::Pool();
  ASSERT_TRUE(Lut3dThreadPool::TryAcquire(pool));
  std::vector<size_t> ran;
  EXPECT_EQ(Lut3dThreadPool::RunPlanes([&](size_t plane) {
              ran.push_back(plane);
              return plane == 4 ? -22 : 0;
            }),
            -22);
  EXPECT_EQ(ran, (std::vector<size_t>{0, 1, 2, 3, 4}));
  Lut3dThreadPool::Join(pool);
}

TEST(Lut3dThreadPoolTest, PoolJobRunsEveryPlaneOnceAndClearsFlag) {
  for (int round = 0; round < 50; ++round) {
    std::array<std::atomic<int>, 17> runs{};
    EXPECT_EQ(Lut3dThreadPool::RunPlanes([&](size_t plane) {
                ++runs[plane];
                return 0;
              }),
              0);
    for (const auto& count : runs) EXPECT_EQ(count.load(), 1);
    EXPECT_FALSE(Lut3dThreadPool::Busy());
  }
}

TEST(Lut3dThreadPoolTest, PoolFailureIsReported) {
  std::atomic<int> started{0};
  EXPECT_EQ(Lut3dThreadPool::RunPlanes([&](size_t plane) {
              ++started;
              return plane == 0 ? -22 : 0;
            }),
            -22);
  EXPECT_GE(started.load(), 1);
  EXPECT_FALSE(Lut3dThreadPool::Busy());
}

TEST(Lut3dThreadPoolTest, ConcurrentJobsBothComplete) {
  // Started together from two threads: whichever finds the pool busy
  // computes on its own thread; both see every plane run once.
  for (int round = 0; round < 20; ++round) {
    std::array<std::array<std::atomic<int>, 17>, 2> runs{};
    std::array<int, 2> status{-1, -1};
    std::atomic<int> ready{0};
    auto job = [&](int j) {
      ++ready;
      while (ready.load() < 2) {
      }
      status[j] = Lut3dThreadPool::RunPlanes([&runs, j](size_t plane) {
        ++runs[j][plane];
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        return 0;
      });
    };
    std::thread first(job, 0);
    std::thread second(job, 1);
    first.join();
    second.join();
    for (int j = 0; j < 2; ++j) {
      EXPECT_EQ(status[j], 0);
      for (const auto& count : runs[j]) EXPECT_EQ(count.load(), 1);
    }
    EXPECT_FALSE(Lut3dThreadPool::Busy());
  }
}

TEST(Lut3dThreadPoolTest, JobCompletesWhilePoolStops) {
  // A job on a pool that is stopped while its tasks run: planes that the
  // stopping pool discards are computed on the job's thread, so success means
  // every plane was computed.
  ThreadPool pool(3, "test_pool");
  std::atomic<bool> stopping{false};
  std::array<std::atomic<int>, 17> runs{};
  std::thread stopper([&] {
    while (runs[0].load() == 0) std::this_thread::yield();
    stopping = true;
    pool.Stop();
  });
  const int status = Lut3dThreadPool::RunPlanes(
      [&](size_t plane) {
        ++runs[plane];
        if (plane == 0) {
          while (!stopping.load()) std::this_thread::yield();
          std::this_thread::sleep_for(5ms);
        }
        return 0;
      },
      &pool);
  stopper.join();
  EXPECT_EQ(status, 0);
  for (const auto& count : runs) EXPECT_EQ(count.load(), 1);
  EXPECT_FALSE(Lut3dThreadPool::Busy());
  EXPECT_FALSE(pool.Available());
}

TEST(ThreadPoolTest, BackToBackBatchesRunEveryIndexOnce) {
  // Many short batches in a row, the way back-to-back LUT jobs reach the
  // workers while they still watch for work, and a few after they slept.
  ThreadPool pool(3, "test_pool");
  std::array<std::atomic<int>, 40> runs{};
  struct Context {
    std::array<std::atomic<int>, 40>* runs;
    std::atomic<int> other_threads{0};
    std::thread::id owner;
  } context{&runs, {}, std::this_thread::get_id()};
  const auto body = [](void* c, size_t index) {
    auto& ctx = *static_cast<Context*>(c);
    ++(*ctx.runs)[index];
    if (std::this_thread::get_id() != ctx.owner) ++ctx.other_threads;
  };
  for (int round = 0; round < 2000; ++round) {
    const uint32_t count = 1 + round % 40;
    for (auto& r : runs) r = 0;
    pool.RunBatch(body, &context, count);
    for (uint32_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), i < count ? 1 : 0);
    if (round % 500 == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_GT(context.other_threads.load(), 0);
  pool.Stop();
  // A stopped pool runs the batch on the calling thread.
  context.other_threads = 0;
  for (auto& r : runs) r = 0;
  pool.RunBatch(body, &context, 17);
  for (uint32_t i = 0; i < 17; ++i) EXPECT_EQ(runs[i].load(), 1);
  EXPECT_EQ(context.other_threads.load(), 0);
}

// A job of any number of pieces: every piece once, on the pool while a
// second job of pieces runs on its own thread; a failure is reported; a
// count beyond what a batch holds runs on the calling thread in order.
TEST(Lut3dThreadPoolTest, JobsOfPiecesRunEveryPieceOnce) {
  for (size_t count : {size_t{1}, size_t{153}, size_t{1000}}) {
    SCOPED_TRACE(count);
    std::array<std::vector<std::atomic<int>>, 2> runs;
    for (auto& r : runs) r = std::vector<std::atomic<int>>(count);
    std::array<int, 2> status{-1, -1};
    std::atomic<int> ready{0};
    auto job = [&](int j) {
      ++ready;
      while (ready.load() < 2) {
      }
      status[j] = Lut3dThreadPool::RunPieces(count, [&runs, j](size_t piece) {
        ++runs[j][piece];
        return 0;
      });
    };
    std::thread first(job, 0);
    std::thread second(job, 1);
    first.join();
    second.join();
    for (int j = 0; j < 2; ++j) {
      EXPECT_EQ(status[j], 0);
      for (const auto& n : runs[j]) ASSERT_EQ(n.load(), 1);
    }
    EXPECT_FALSE(Lut3dThreadPool::Busy());
  }
  EXPECT_EQ(Lut3dThreadPool::RunPieces(100, [](size_t piece) { return piece == 40 ? -5 : 0; }), -5);
  std::vector<size_t> order;
  EXPECT_EQ(Lut3dThreadPool::RunPieces(70000,
                                       [&order](size_t piece) {
                                         order.push_back(piece);
                                         return 0;
                                       }),
            0);
  ASSERT_EQ(order.size(), 70000u);
  for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i);
  EXPECT_FALSE(Lut3dThreadPool::Busy());
}

TEST(ThreadPoolTest, IdleWorkersSleepAndSmallJobsStayOnCaller) {
  ThreadPool pool(3, "test_pool");
  // Idle workers watch for work for a bounded time only, then sleep.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (pool.WorkersAwake() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(pool.WorkersAwake());
  // A small job does not wake them: every plane runs on the calling thread.
  const std::thread::id self = std::this_thread::get_id();
  std::array<int, 17> runs{};
  bool all_on_caller = true;
  EXPECT_EQ(Lut3dThreadPool::RunPlanes(
                [&](size_t plane) {
                  ++runs[plane];
                  all_on_caller = all_on_caller && std::this_thread::get_id() == self;
                  return 0;
                },
                &pool, /*small=*/true),
            0);
  EXPECT_TRUE(all_on_caller);
  for (int count : runs) EXPECT_EQ(count, 1);
  EXPECT_FALSE(Lut3dThreadPool::Busy());
  // One wake-up reaches the sleeping workers: a full-size job wakes them.
  std::array<std::atomic<int>, 17> planes{};
  EXPECT_EQ(Lut3dThreadPool::RunPlanes(
                [&](size_t plane) {
                  ++planes[plane];
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
                  return 0;
                },
                &pool),
            0);
  for (const auto& count : planes) EXPECT_EQ(count.load(), 1);
}

}  // namespace
}  // namespace lumetra
