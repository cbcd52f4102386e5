#include "common/lumetra_3dlut_threadpool.h"

#include <android-base/logging.h>
#include <pthread.h>
#include <sched.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>

namespace lumetra {
namespace {

// How long a helping thread watches for the end of its batch before it
// sleeps in timed waits.
constexpr auto kHelpSpin = std::chrono::microseconds(50);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

}  // namespace

ThreadPool::ThreadPool(size_t workers, const std::string& name, const ThreadStarter& starter) {
  bool failed = false;
  for (size_t i = 0; i < workers; ++i) {
    std::function<void()> body = [this, name] { Routine(name); };
    try {
      std::thread thread = starter ? starter(std::move(body)) : std::thread(std::move(body));
      std::lock_guard<std::mutex> lock(mutex_);
      workers_.push_back(std::move(thread));
    } catch (const std::exception& e) {
      LOG(ERROR) << "failed to start " << name << " thread " << i << ": " << e.what()
                 << ", computing without workers";
      failed = true;
      break;
    }
  }
  if (failed) Stop();
}

ThreadPool::~ThreadPool() { Stop(); }

int ThreadPool::QueueTasks(TaskQueue&& tasks) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.fetch_add(1, std::memory_order_release);
    pending_ += static_cast<uint32_t>(tasks.size());
    while (!tasks.empty()) {
      tasks_.push_back(std::move(tasks.front()));
      tasks.pop();
    }
  }
  // One worker is woken here and each worker that takes a task while more are
  // queued wakes the next (DoWork). Waking all of them at once would keep the
  // queuing thread in the wake-up calls instead of computing.
  condition_.notify_one();
  helper_condition_.notify_all();
  return 0;
}

uint32_t ThreadPool::DoWork(bool help) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (help) {
    // The workers are finishing the last tasks of the batch, which usually
    // takes a few microseconds; a condition-variable wake-up costs about as
    // much again. Watch for changes without the lock for a short while
    // before falling back to the timed waits.
    const auto deadline = std::chrono::steady_clock::now() + kHelpSpin;
    bool spinning = true;
    while (spinning && tasks_.empty() && running_ && pending_ != 0) {
      const uint64_t seen = changes_.load(std::memory_order_acquire);
      lock.unlock();
      for (uint32_t i = 1; changes_.load(std::memory_order_acquire) == seen; ++i) {
        CpuRelax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= deadline) {
          spinning = false;
          break;
        }
      }
      lock.lock();
    }
    while (tasks_.empty() && running_ && pending_ != 0) {
      helper_condition_.wait_for(lock, std::chrono::microseconds(100));
    }
  } else {
    while (tasks_.empty() && running_) condition_.wait(lock);
  }
  Task task;
  const bool took = !tasks_.empty();
  if (took) {
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  const bool more = !tasks_.empty();
  uint32_t status = (running_ ? 0 : kStopped) | (pending_ == 0 ? kBatchDone : 0);
  lock.unlock();
  if (!took) return status;
  // Workers are woken one after the other: whoever takes a task while more
  // are queued wakes the next sleeping worker (see QueueTasks).
  if (!help && more) condition_.notify_one();

  task();

  lock.lock();
  changes_.fetch_add(1, std::memory_order_release);
  if (pending_ > 0) --pending_;
  const bool batch_done = pending_ == 0;
  lock.unlock();
  if (batch_done) {
    status |= kBatchDone;
    // Only helping threads wait for the end of a batch; idle workers are not
    // woken for it.
    helper_condition_.notify_all();
  }
  task = nullptr;
  return status | kRan;
}

void ThreadPool::Routine(const std::string& name) {
  sched_param param{};
  param.sched_priority = 2;
  // Without the right to real-time scheduling this fails and the worker
  // keeps its default policy; the pool works the same.
  (void)sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
  (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  while ((DoWork(false) & kStopped) == 0) {
  }
}

void ThreadPool::Stop() {
  std::lock_guard<std::mutex> stop_lock(stop_mutex_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.fetch_add(1, std::memory_order_release);
    running_ = false;
    workers.swap(workers_);
  }
  condition_.notify_all();
  helper_condition_.notify_all();
  for (std::thread& worker : workers) {
    if (!worker.joinable()) continue;
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }
  std::deque<Task> discarded;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.fetch_add(1, std::memory_order_release);
    discarded.swap(tasks_);
    const uint32_t count = static_cast<uint32_t>(discarded.size());
    pending_ = pending_ > count ? pending_ - count : 0;
  }
  helper_condition_.notify_all();
  // The discarded tasks are destroyed here, outside the lock, without running.
}

void ThreadPool::WaitForTaskOrBatchDone() {
  std::unique_lock<std::mutex> lock(mutex_);
  helper_condition_.wait(lock, [this] { return !tasks_.empty() || pending_ == 0; });
}

bool ThreadPool::Available() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_ && !workers_.empty();
}

size_t ThreadPool::WorkerCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return workers_.size();
}

namespace colormath {
namespace {

// Never destroyed: threads may still use them while the process exits.
std::mutex& PoolUseMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// Guarded by PoolUseMutex().
bool busy = false;

ThreadPool* CreatePool() {
  ThreadPool* pool = new ThreadPool(Lut3dThreadPool::kWorkerCount, Lut3dThreadPool::kWorkerName);
  // Stops and joins the workers at exit; the object stays valid for threads
  // that are still inside a job.
  std::atexit([] { Lut3dThreadPool::Pool()->Stop(); });
  return pool;
}

// Creates the pool when the library is loaded.
[[maybe_unused]] const bool pool_created_at_load =
    (PoolUseMutex(), Lut3dThreadPool::Pool()) != nullptr;

}  // namespace

ThreadPool* Lut3dThreadPool::Pool() {
  static ThreadPool* pool = CreatePool();
  return pool;
}

void Lut3dThreadPool::Join(ThreadPool* pool) {
  if (pool == nullptr) return;
  while (true) {
    const uint32_t status = pool->DoWork(true);
    if ((status & ThreadPool::kBatchDone) != 0) break;
    if ((status & ThreadPool::kStopped) != 0 && (status & ThreadPool::kRan) == 0) {
      // Stopped with nothing to take: the workers are finishing their last
      // tasks of this batch.
      pool->WaitForTaskOrBatchDone();
    }
  }
  std::lock_guard<std::mutex> lock(PoolUseMutex());
  if (busy) busy = false;
}

bool Lut3dThreadPool::TryAcquire(ThreadPool* pool) {
  if (pool == nullptr) return false;
  // Read before the pool-use mutex is taken: the pool's own mutex is never
  // held together with it. A pool that stops after this test is still served
  // by Join, which then runs the queued tasks itself.
  if (!pool->Available()) return false;
  std::lock_guard<std::mutex> lock(PoolUseMutex());
  if (busy) return false;
  busy = true;
  return true;
}

bool Lut3dThreadPool::Busy() {
  std::lock_guard<std::mutex> lock(PoolUseMutex());
  return busy;
}

int Lut3dThreadPool::RunPlanes(const std::function<int(size_t plane)>& plane, ThreadPool* pool) {
  if (!TryAcquire(pool)) {
    for (size_t p = 0; p < kPlaneCount; ++p) {
      const int status = plane(p);
      if (status != 0) return status;
    }
    return 0;
  }

  std::atomic<int> error{0};
  std::array<bool, kPlaneCount> done{};
  ThreadPool::TaskQueue tasks;
  for (size_t p = 0; p < kPlaneCount; ++p) {
    tasks.push([&plane, &error, &done, p] {
      if (error.load() != 0) return;
      const int status = plane(p);
      if (status != 0) {
        int expected = 0;
        error.compare_exchange_strong(expected, status);
      }
      done[p] = true;
    });
  }
  pool->QueueTasks(std::move(tasks));
  Join(pool);

  if (const int status = error.load(); status != 0) return status;
  // Tasks discarded by a stopping pool did not run: finish their planes here.
  for (size_t p = 0; p < kPlaneCount; ++p) {
    if (done[p]) continue;
    const int status = plane(p);
    if (status != 0) return status;
  }
  return 0;
}

}  // namespace colormath
}  // namespace lumetra
