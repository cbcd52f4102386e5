// Worker pool for 17x17x17 3D LUT jobs.
//
// A 3D LUT job (composition, construction from a function, CGC packing) is
// split into 17 independent tasks, one per red plane. The process-wide pool
// of three "3dlut_worker" threads runs such tasks while the thread that asked
// for the job runs them too. Only one job owns the pool at a time; a job that
// finds it busy computes its planes on its own thread and never waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

namespace lumetra {

// A general task pool: a FIFO of tasks served by worker threads and by
// helping threads (DoWork(true)). The pending count covers the tasks of the
// current batch that are queued or running.
class ThreadPool {
 public:
  using Task = std::function<void()>;
  using TaskQueue = std::queue<Task>;
  // Starts one worker thread running `body`. Throws like std::thread when the
  // thread cannot be started. Tests use it to simulate a failing start.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  // Status bits of DoWork.
  static constexpr uint32_t kRan = 1;        // this call ran one task
  static constexpr uint32_t kBatchDone = 2;  // the pending count is 0
  static constexpr uint32_t kStopped = 4;    // the pool was stopped

  // Starts `workers` threads running Routine(name). When a thread cannot be
  // started the pool logs the failure, stops the workers it started and is
  // left without workers: Available() is then false and jobs compute on
  // their own threads.
  ThreadPool(size_t workers, const std::string& name, const ThreadStarter& starter = {});
  // Stops the pool (see Stop) and joins the workers.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Adds the tasks, in order, to the back of the FIFO and raises the pending
  // count by their number; `tasks` is left empty. Wakes every waiting helping
  // thread and one sleeping worker (each worker that takes a task while more
  // are queued wakes the next), also when `tasks` was empty. Always 0.
  int QueueTasks(TaskQueue&& tasks);

  // Takes and runs at most one task; `help` is false for a worker (waits
  // without limit for a task) and true for a job's own thread (waits until
  // there is a task, the batch is done or the pool stopped: it first watches
  // for a change for up to 50 microseconds, then waits in 100 microsecond
  // slices). Returns the status bits above.
  uint32_t DoWork(bool help);

  // Body of a worker thread: asks for SCHED_FIFO priority 2 with
  // reset-on-fork (a refusal is ignored), names the thread and serves tasks
  // until the pool stops.
  void Routine(const std::string& name);

  // Stops the pool: clears the running flag, wakes and joins the workers in
  // creation order, then discards the tasks still queued (their count is
  // taken off the pending count, so a helping thread sees its batch end).
  // Idempotent. The object stays usable by helping threads afterwards.
  void Stop();

  // Waits until the FIFO holds a task or the pending count is 0. Used by a
  // helping thread once the pool has stopped, when the workers still finish
  // their last tasks.
  void WaitForTaskOrBatchDone();

  // True while the pool runs with all its workers.
  bool Available() const;
  size_t WorkerCount() const;

 private:
  mutable std::mutex mutex_;
  // Workers wait here for tasks; signalled when tasks are queued or the pool
  // stops.
  std::condition_variable condition_;
  // Helping threads wait here; signalled when tasks are queued, a batch
  // completes or the pool stops.
  std::condition_variable helper_condition_;
  std::vector<std::thread> workers_;
  std::deque<Task> tasks_;
  bool running_ = true;
  uint32_t pending_ = 0;
  // Changed (under mutex_) whenever tasks are queued or finish or the pool
  // stops; a helping thread watches it without the lock before it sleeps.
  std::atomic<uint64_t> changes_{0};
  // Serialises Stop() callers; never held together with mutex_ while waiting.
  std::mutex stop_mutex_;
};

namespace colormath {

// The access rule for the one process-wide pool used for 3D LUT jobs: a
// pool-use mutex guarding a busy flag that is set while one job owns the pool.
class Lut3dThreadPool {
 public:
  static constexpr size_t kWorkerCount = 3;
  static constexpr const char* kWorkerName = "3dlut_worker";
  static constexpr size_t kPlaneCount = 17;

  // The process-wide pool, created when the library is loaded. It is stopped
  // and its workers joined at process exit; the object itself is never
  // destroyed, so a job still running on another thread during exit
  // finishes on its own thread.
  static ThreadPool* Pool();

  // Runs DoWork(true) on `pool` until the current batch is done, then clears
  // the busy flag. When the pool stops meanwhile it goes on running queued
  // tasks and waits for the running ones, so on return no task of the batch
  // is running any more. A null pool returns at once and leaves the flag.
  static void Join(ThreadPool* pool);

  // Takes the pool for one job: true (and the busy flag set) when the flag
  // was clear and `pool` is available; false when the job must compute on
  // its own thread.
  static bool TryAcquire(ThreadPool* pool);
  // The busy flag, read under the pool-use mutex.
  static bool Busy();

  // One job of 17 red planes. `plane` computes one plane and returns 0 or a
  // failure status. With the pool free: 17 tasks (planes 0..16) are queued
  // and joined; once a task failed the later tasks do nothing, and the first
  // failure is returned. Planes whose tasks were discarded because the pool
  // stopped are computed afterwards on the calling thread, so a result of 0
  // always means every plane was computed. With the pool busy (or not
  // available): planes 0..16 on the calling thread, stopping at the first
  // failure, which is returned.
  static int RunPlanes(const std::function<int(size_t plane)>& plane, ThreadPool* pool = Pool());
};

}  // namespace colormath
}  // namespace lumetra
