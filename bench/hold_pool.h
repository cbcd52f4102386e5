// Holding the 3D-LUT worker pool in a benchmark, so that the jobs it times
// compute their planes on the calling thread alone.
#pragma once

#include "common/lumetra_3dlut_threadpool.h"

namespace lumetra::bench {

// Holds the pool for the life of the object.
class HoldPool {
 public:
  HoldPool() : held_(colormath::Lut3dThreadPool::TryAcquire(colormath::Lut3dThreadPool::Pool())) {}
  ~HoldPool() {
    if (held_) colormath::Lut3dThreadPool::Join(colormath::Lut3dThreadPool::Pool());
  }
  HoldPool(const HoldPool&) = delete;
  HoldPool& operator=(const HoldPool&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

}  // namespace lumetra::bench
