#include "common/lumetra_3dlut_threadpool.h"

#include <android-base/logging.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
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

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr,
                nullptr, 0);
}

void FutexWakeAll(std::atomic<uint32_t>* word) {
  (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT32_MAX,
                nullptr, nullptr, 0);
}

}  // namespace

ThreadPool::ThreadPool(size_t workers, const std::string& name, const ThreadStarter& starter)
    : part_count_(workers + 1), parts_(new Part[workers + 1]) {
  bool failed = false;
  for (size_t i = 0; i < workers; ++i) {
    // Worker i serves part i + 1 of each batch first; part 0 is the caller's.
    std::function<void()> body = [this, name, i] { Routine(name, i + 1); };
    try {
      awake_.fetch_add(1, std::memory_order_relaxed);
      std::thread thread = starter ? starter(std::move(body)) : std::thread(std::move(body));
      std::lock_guard<std::mutex> lock(mutex_);
      workers_.push_back(std::move(thread));
    } catch (const std::exception& e) {
      awake_.fetch_sub(1, std::memory_order_relaxed);
      LOG(ERROR) << "failed to start " << name << " thread " << i << ": " << e.what()
                 << ", computing without workers";
      failed = true;
      break;
    }
  }
  if (failed) Stop();
}

ThreadPool::~ThreadPool() { Stop(); }

void ThreadPool::WakeWorkers() {
  // Sequentially consistent on both sides: either a worker going to sleep
  // sees the new counter in its futex wait, or this sees it counted.
  wake_.fetch_add(1, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) != 0) FutexWakeAll(&wake_);
}

void ThreadPool::WaitForWake(uint32_t seen) {
  const auto deadline = std::chrono::steady_clock::now() + kWorkerSpin;
  for (uint32_t i = 1; wake_.load(std::memory_order_acquire) == seen; ++i) {
    CpuRelax();
    if (i % 32 == 0 && std::chrono::steady_clock::now() >= deadline) {
      awake_.fetch_sub(1, std::memory_order_relaxed);
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      while (wake_.load(std::memory_order_seq_cst) == seen) FutexWait(&wake_, seen);
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
      awake_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

bool ThreadPool::WorkersAwake() const { return awake_.load(std::memory_order_relaxed) != 0; }

bool ThreadPool::ClaimBatchTask(size_t slot, uint32_t& index) {
  const size_t parts = part_count_;
  for (size_t k = 0; k < parts; ++k) {
    const bool own = k == 0;
    std::atomic<uint64_t>& claim = parts_[(slot + k) % parts].claim;
    uint64_t word = claim.load(std::memory_order_acquire);
    while (true) {
      const uint32_t next = static_cast<uint32_t>(word & 0xffff);
      const uint32_t end = static_cast<uint32_t>((word >> 16) & 0xffff);
      if (next >= end) break;
      // A thread takes its own part from the front and another part from the
      // back, so that each part's front stays with its owner.
      const uint64_t claimed = own ? word + 1 : word - (uint64_t{1} << 16);
      if (claim.compare_exchange_weak(word, claimed, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
        index = own ? next : end - 1;
        return true;
      }
    }
  }
  return false;
}

bool ThreadPool::RunBatchTasks(size_t slot) {
  uint32_t index;
  uint32_t ran = 0;
  uint32_t count = 0;
  // Every index claimed here belongs to one batch: a batch cannot end while
  // tasks of it are claimed and not yet counted done, so its body is still
  // the one published with it.
  while (ClaimBatchTask(slot, index)) {
    count = batch_count_;
    batch_body_(batch_context_, index);
    ++ran;
  }
  if (ran == 0) return false;
  // Once these are counted the owner may publish the next batch.
  if (batch_done_.fetch_add(ran, std::memory_order_seq_cst) + ran == count &&
      owner_sleeping_.load(std::memory_order_seq_cst)) {
    FutexWakeAll(&batch_done_);
  }
  return true;
}

void ThreadPool::RunBatch(BatchBody body, void* context, uint32_t count) {
  if (count == 0) return;
  batch_body_ = body;
  batch_context_ = context;
  batch_count_ = count;
  batch_done_.store(0, std::memory_order_relaxed);
  ++batch_generation_;
  // Part p of the batch is indices count * p / parts up to count * (p + 1) /
  // parts; each word holds the generation (bits 32..63), the end (16..31)
  // and the next unclaimed index (0..15) of its part.
  const size_t parts = part_count_;
  for (size_t p = 0; p < parts; ++p) {
    const uint64_t first = uint64_t{count} * p / parts;
    const uint64_t end = uint64_t{count} * (p + 1) / parts;
    parts_[p].claim.store((static_cast<uint64_t>(batch_generation_) << 32) | (end << 16) | first,
                          std::memory_order_release);
  }
  if (live_.load(std::memory_order_acquire)) WakeWorkers();
  // The calling thread runs its own part, then every index still unclaimed.
  RunBatchTasks(0);
  // Every task is claimed: the workers finish the last ones, each within a
  // task's time unless a worker lost its processor. Sleeping here would
  // cost the time until this thread gets a processor back, which on a loaded
  // machine is far longer; it sleeps only when a task takes much longer.
  const auto deadline = std::chrono::steady_clock::now() + kOwnerSpin;
  for (uint32_t i = 1; batch_done_.load(std::memory_order_acquire) != count; ++i) {
    CpuRelax();
    if (i % 32 == 0 && std::chrono::steady_clock::now() >= deadline) {
      owner_sleeping_.store(true, std::memory_order_seq_cst);
      for (uint32_t done = batch_done_.load(std::memory_order_seq_cst); done != count;
           done = batch_done_.load(std::memory_order_seq_cst)) {
        FutexWait(&batch_done_, done);
      }
      owner_sleeping_.store(false, std::memory_order_relaxed);
      break;
    }
  }
}

int ThreadPool::QueueTasks(TaskQueue&& tasks) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.fetch_add(1, std::memory_order_release);
    pending_ += static_cast<uint32_t>(tasks.size());
    queued_.fetch_add(static_cast<uint32_t>(tasks.size()), std::memory_order_relaxed);
    while (!tasks.empty()) {
      tasks_.push_back(std::move(tasks.front()));
      tasks.pop();
    }
  }
  WakeWorkers();
  helper_condition_.notify_all();
  return 0;
}

uint32_t ThreadPool::RunQueuedTask(bool help) {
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
  }
  Task task;
  const bool took = !tasks_.empty();
  if (took) {
    task = std::move(tasks_.front());
    tasks_.pop_front();
    queued_.fetch_sub(1, std::memory_order_relaxed);
  }
  uint32_t status = (running_ ? 0 : kStopped) | (pending_ == 0 ? kBatchDone : 0);
  lock.unlock();
  if (!took) return status;

  task();

  lock.lock();
  changes_.fetch_add(1, std::memory_order_release);
  if (pending_ > 0) --pending_;
  const bool batch_done = pending_ == 0;
  lock.unlock();
  if (batch_done) {
    status |= kBatchDone;
    helper_condition_.notify_all();
  }
  task = nullptr;
  return status | kRan;
}

uint32_t ThreadPool::DoWork(bool help) { return help ? RunQueuedTask(true) : Serve(1); }

uint32_t ThreadPool::Serve(size_t slot) {
  // The counter is read before looking for work, so work published after the
  // look changes it and the wait below returns at once.
  const uint32_t seen = wake_.load(std::memory_order_acquire);
  if (RunBatchTasks(slot)) return kRan | (live_.load(std::memory_order_acquire) ? 0 : kStopped);
  if (queued_.load(std::memory_order_acquire) != 0) {
    const uint32_t status = RunQueuedTask(false);
    if ((status & kRan) != 0) return status;
  }
  if (!live_.load(std::memory_order_acquire)) return kStopped;
  WaitForWake(seen);
  return live_.load(std::memory_order_acquire) ? 0 : kStopped;
}

void ThreadPool::Routine(const std::string& name, size_t slot) {
  sched_param param{};
  param.sched_priority = 2;
  // Without the right to real-time scheduling this fails and the worker
  // keeps its default policy; the pool works the same.
  (void)sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
  (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  while ((Serve(slot) & kStopped) == 0) {
  }
  awake_.fetch_sub(1, std::memory_order_relaxed);
}

void ThreadPool::Stop() {
  std::lock_guard<std::mutex> stop_lock(stop_mutex_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.fetch_add(1, std::memory_order_release);
    running_ = false;
    live_.store(false, std::memory_order_release);
    workers.swap(workers_);
  }
  WakeWorkers();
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
    queued_.store(0, std::memory_order_relaxed);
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

namespace {

void ReleaseBusy() {
  std::lock_guard<std::mutex> lock(PoolUseMutex());
  if (busy) busy = false;
}

}  // namespace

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
  ReleaseBusy();
}

bool Lut3dThreadPool::TryAcquire(ThreadPool* pool) {
  if (pool == nullptr) return false;
  // Read before the pool-use mutex is taken: the pool's own mutex is never
  // held together with it. A pool that stops after this test still runs the
  // job, on the calling thread.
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

int Lut3dThreadPool::RunPlanes(const std::function<int(size_t plane)>& plane, ThreadPool* pool,
                               bool small) {
  return RunPieces(kPlaneCount, plane, pool, small);
}

int Lut3dThreadPool::RunRows(const std::function<int(size_t first_row, size_t rows)>& rows,
                             ThreadPool* pool, bool small) {
  constexpr size_t kRuns = (kRowCount + kRowsPerRun - 1) / kRowsPerRun;
  return RunPieces(
      kRuns,
      [&rows](size_t run) {
        const size_t first = run * kRowsPerRun;
        return rows(first, std::min(kRowsPerRun, kRowCount - first));
      },
      pool, small);
}

int Lut3dThreadPool::RunPieces(size_t count, const std::function<int(size_t piece)>& plane,
                               ThreadPool* pool, bool small) {
  // A small job only pays for the pool when no worker has to be woken.
  const bool worth_waking = !small || (pool != nullptr && pool->WorkersAwake());
  if (count > 0xffff || !worth_waking || !TryAcquire(pool)) {
    for (size_t p = 0; p < count; ++p) {
      const int status = plane(p);
      if (status != 0) return status;
    }
    return 0;
  }

  struct Job {
    const std::function<int(size_t plane)>* plane;
    std::atomic<int> error{0};
  } job{&plane};
  pool->RunBatch(
      [](void* context, size_t index) {
        Job& job = *static_cast<Job*>(context);
        if (job.error.load() != 0) return;
        const int status = (*job.plane)(index);
        if (status != 0) {
          int expected = 0;
          job.error.compare_exchange_strong(expected, status);
        }
      },
      &job, static_cast<uint32_t>(count));
  ReleaseBusy();
  return job.error.load();
}

}  // namespace colormath
}  // namespace lumetra
