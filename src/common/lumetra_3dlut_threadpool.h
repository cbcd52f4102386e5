// Worker pool for 17x17x17 3D LUT jobs.
//
// A 3D LUT job (composition, construction from a function, CGC packing and
// unpacking) is split into independent pieces, runs of a few green rows of
// the LUT, short enough that a worker losing its processor in the middle of
// one holds the job back by that piece only. The process-wide pool of three
// "3dlut_worker" threads runs such pieces while the thread that asked for the
// job runs them too and takes every piece nobody has claimed. Only one job
// owns the pool at a time; a job that finds it busy computes its pieces on
// its own thread and never waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

namespace lumetra {

// A general task pool served by worker threads and by helping threads. It
// hands out work two ways:
// - RunBatch: a batch of numbered tasks claimed from an atomic counter by the
//   workers and by the calling thread, without a lock; this is the path of
//   3D LUT jobs.
// - QueueTasks / DoWork(true): a FIFO of task objects under a mutex. The
//   pending count covers the FIFO tasks of the current batch that are queued
//   or running.
// Idle workers watch for new work for a short bounded time after their last
// task and then sleep; one wake-up call reaches all sleeping workers.
class ThreadPool {
 public:
  using Task = std::function<void()>;
  // One task of a RunBatch batch: `index` is 0..count-1.
  using BatchBody = void (*)(void* context, size_t index);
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

  // Runs body(context, i) for every i in 0..count-1 (count at most 65535),
  // each exactly once, on the workers and on the calling thread, and returns
  // when all have finished. The indices are split into consecutive parts, the
  // first the calling thread's and one per worker; each thread claims its
  // own part's indices one at a time in increasing order, then takes the
  // unclaimed indices of the other parts from their ends, so the calling
  // thread never waits for an index nobody has claimed. The
  // caller must own the pool (one batch at a time, see Lut3dThreadPool);
  // tasks must not call back into the pool. When the pool is stopped or has
  // no workers the calling thread runs them all itself.
  void RunBatch(BatchBody body, void* context, uint32_t count);

  // True when at least one worker is awake (running a task or watching for
  // work), so that a new batch reaches it without a wake-up call.
  bool WorkersAwake() const;

  // Takes and runs at most one task; `help` is false for a worker (serves
  // the current RunBatch batch, claiming like the first worker, and the
  // FIFO; with nothing to do it watches
  // for work up to kWorkerSpin, then sleeps until woken) and true for a job's own thread (waits
  // until there is a task, the batch is done or the pool stopped: it first watches for a change for
  // up to 50 microseconds, then waits in 100 microsecond slices). Returns the status bits above.
  uint32_t DoWork(bool help);

  // How long an idle worker watches for new work before it sleeps: long
  // enough to catch the next job of a burst (the steps of one composition
  // chain follow each other within microseconds, with a range check or a
  // decode on the calling thread between them), short enough that idle
  // workers cost nothing between bursts.
  static constexpr std::chrono::microseconds kWorkerSpin{40};
  // How long the owner of a RunBatch batch watches for its last tasks before
  // it sleeps.
  static constexpr std::chrono::microseconds kOwnerSpin{250};

  // Body of the worker thread that serves part `slot` of each batch first:
  // asks for SCHED_FIFO priority 2 with reset-on-fork (a refusal is ignored),
  // names the thread and serves tasks until the pool stops.
  void Routine(const std::string& name, size_t slot);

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
  // Claims an unclaimed index of the current RunBatch batch for the thread
  // of part `slot` (the caller's is 0): from the front of its own part, else
  // from the back of the next part that has one. False when none is left.
  bool ClaimBatchTask(size_t slot, uint32_t& index);
  // Runs tasks of the current RunBatch batch while any is left unclaimed,
  // then counts them done; true if it ran any.
  bool RunBatchTasks(size_t slot);
  // A worker's DoWork for part `slot`.
  uint32_t Serve(size_t slot);
  // Takes and runs the front FIFO task (a worker's share of QueueTasks).
  uint32_t RunQueuedTask(bool help);
  // Wakes every sleeping worker (one system call) after new work or a stop.
  void WakeWorkers();
  // A worker's wait while `seen` is the wake counter: watches up to
  // kWorkerSpin, then sleeps until the counter changes.
  void WaitForWake(uint32_t seen);

  mutable std::mutex mutex_;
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

  // Lock-free hand-out, shared by RunBatch and the workers.
  // Raised whenever there is new work for the workers or the pool stops;
  // sleeping workers wait on it (futex word).
  std::atomic<uint32_t> wake_{0};
  // Workers asleep (or about to sleep) on wake_.
  std::atomic<uint32_t> sleepers_{0};
  // Workers not asleep.
  std::atomic<uint32_t> awake_{0};
  // False once the pool stops; read by workers without the mutex.
  std::atomic<bool> live_{true};
  // FIFO tasks queued and not yet taken, a lock-free hint for the workers.
  std::atomic<uint32_t> queued_{0};
  // The current batch is split into one part per thread (the caller's and
  // one per worker), each claimed through its own word on its own cache
  // line: generation (bits 32..63), end (16..31) and next unclaimed index
  // (0..15). A thread owns an index once it moved the next index past it or
  // the end below it. Each thread mostly claims from its own part, so the
  // claims of short tasks do not contend.
  struct alignas(64) Part {
    std::atomic<uint64_t> claim{0};
  };
  const size_t part_count_;
  const std::unique_ptr<Part[]> parts_;
  // Tasks of the current batch that finished, added by each thread once it
  // finds nothing left to claim; the owner waits on it (futex word).
  alignas(64) std::atomic<uint32_t> batch_done_{0};
  uint32_t batch_count_ = 0;
  // True while the batch owner sleeps on batch_done_.
  std::atomic<bool> owner_sleeping_{false};
  // The current batch's body; written by its owner before it publishes the
  // batch in claim_, read only by threads that claimed one of its indices.
  BatchBody batch_body_ = nullptr;
  void* batch_context_ = nullptr;
  uint32_t batch_generation_ = 0;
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
  // failure status. With the pool free: one RunBatch batch of 17 tasks
  // (planes 0..16); once a task failed the later tasks do nothing, and the
  // first failure is returned. A pool that stops meanwhile leaves the tasks
  // to the calling thread, so a result of 0 always means every plane was
  // computed. With the pool busy (or not
  // available): planes 0..16 on the calling thread, stopping at the first
  // failure, which is returned.
  //
  // A `small` job (one whose serial time is about that of waking a sleeping
  // worker) uses the pool only while a worker is awake anyway and otherwise
  // computes on the calling thread without touching the pool.
  static int RunPlanes(const std::function<int(size_t plane)>& plane, ThreadPool* pool = Pool(),
                       bool small = false);
  // The same for a job of `count` pieces (at most 65535), numbered
  // 0..count-1, each writing only its own part of the output.
  static int RunPieces(size_t count, const std::function<int(size_t piece)>& piece,
                       ThreadPool* pool = Pool(), bool small = false);

  // A job over the nodes of a 17x17x17 LUT in runs of whole green rows: row
  // r is the 17 nodes 17r..17r+16, rows 17p..17p+16 make red plane p. Each
  // piece of RunPieces is `rows(first_row, count)` for a run of kRowsPerRun
  // rows (the last run shorter), in row order on the calling thread. Runs
  // this short keep the work a preempted worker holds back to a fraction of
  // a plane.
  static constexpr size_t kRowCount = kPlaneCount * kPlaneCount;
  static constexpr size_t kRowsPerRun = 3;
  static int RunRows(const std::function<int(size_t first_row, size_t rows)>& rows,
                     ThreadPool* pool = Pool(), bool small = false);
};

}  // namespace colormath
}  // namespace lumetra
