/*
 * Looks up generated CGC configurations by the two matrices and four input CGCs they came from,
 * and drops the least recently used ones beyond the capacity. The list owns the keys, most recent
 * first, while the map holds raw pointers to those keys, so both must change together. A lookup
 * hashes sums and addresses fixed when the key was built, then compares elements and checks that
 * the inputs are still alive.
 */
#include "kest/pipeline/kest_cgc_aio_cache.h"

#include <android-base/stringprintf.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <utility>

#include "common/utils.h"

namespace lumetra::kest {
namespace {

// Shared by the managers of all pipelines, which run under different locks, hence atomic. Relaxed
// order is enough because no other data is published through the counts.
std::atomic<uint64_t> g_hash_count{0};
std::atomic<uint64_t> g_compare_count{0};

// The bit pattern under which the cache knows a matrix element: -0 is known
// as +0 and every NaN as the same quiet NaN.
uint32_t CanonicalBits(float v) {
  if (v == 0.0f) return 0;
  if (std::isnan(v)) return 0x7FC00000u;
  return std::bit_cast<uint32_t>(v);
}

uint64_t SumOfBits(const CgcAioCacheKey::Matrix& m) {
  uint64_t sum = 0;
  for (float v : m) sum += CanonicalBits(v);
  return sum;
}

// Comparing canonical bits lets a NaN element match itself; with float equality such a key would
// never be found again.
bool SameElements(const CgcAioCacheKey::Matrix& a, const CgcAioCacheKey::Matrix& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (CanonicalBits(a[i]) != CanonicalBits(b[i])) return false;
  }
  return true;
}

}  // namespace

CgcAioCacheKey::CgcAioCacheKey(const Matrix& colorspace_matrix, const Matrix& scene_matrix,
                               const CgcPtr& cgc_config, const CgcPtr& pre_lm,
                               const CgcPtr& comfort_view, const CgcPtr& post_lm)
    : colorspace_matrix_(colorspace_matrix),
      scene_matrix_(scene_matrix),
      ptrs_{cgc_config.get(), pre_lm.get(), comfort_view.get(), post_lm.get()},
      inputs_{cgc_config, pre_lm, comfort_view, post_lm},
      colorspace_sum_(SumOfBits(colorspace_matrix)),
      scene_sum_(SumOfBits(scene_matrix)) {}

// Reads only values fixed at construction, so an entry keeps its hash after its inputs expire and
// can still be found for eviction. Equal sums cancel: with both matrices the identity, only the
// addresses count.
size_t CgcAioCacheKey::Hash() const {
  uint64_t hash = scene_sum_ ^ colorspace_sum_;
  for (const CgcConfigType* p : ptrs_)
    hash ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
  return static_cast<size_t>(hash);
}

bool CgcAioCacheKey::Matches(const CgcAioCacheKey& other) const {
  if (!SameElements(scene_matrix_, other.scene_matrix_)) return false;
  if (!SameElements(colorspace_matrix_, other.colorspace_matrix_)) return false;
  // Two null slots match without the expiry check, since an empty weak handle always reports
  // expired.
  for (size_t i = 0; i < ptrs_.size(); ++i) {
    if (ptrs_[i] != other.ptrs_[i]) return false;
    // The same address names the same configuration only while both keys'
    // configurations are alive.
    if (ptrs_[i] != nullptr && (inputs_[i].expired() || other.inputs_[i].expired())) return false;
  }
  return true;
}

size_t CgcAioCacheKeyHasher::operator()(const CgcAioCacheKey* key) const {
  g_hash_count.fetch_add(1, std::memory_order_relaxed);
  return key == nullptr ? 0 : key->Hash();
}

bool CgcAioCacheKeyEqual::operator()(const CgcAioCacheKey* a, const CgcAioCacheKey* b) const {
  g_compare_count.fetch_add(1, std::memory_order_relaxed);
  // Must come before Matches: an entry whose inputs have expired fails there, yet EvictOldest has
  // to find it by its own pointer.
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return a->Matches(*b);
}

CgcAioCacheManager::CgcAioCacheManager(size_t capacity) : capacity_(capacity) {
  map_.max_load_factor(1.0f);
}

CgcAioCacheManager::~CgcAioCacheManager() = default;

CgcAioCacheManager::CgcConfigPtr CgcAioCacheManager::Get(const CgcAioCacheKey& key) {
  if (!map_.empty()) {
    const auto it = map_.find(&key);
    if (it != map_.end()) {
      ++hits_;
      // Splicing relinks the node without invalidating iterators, so the stored position stays
      // valid.
      use_list_.splice(use_list_.begin(), use_list_, it->first->position);
      return it->second;
    }
  }
  ++misses_;
  return nullptr;
}

void CgcAioCacheManager::Set(const CgcAioCacheKey& key, CgcConfigPtr config) {
  auto copy = std::make_unique<CgcAioCacheKey>(key);
  const auto [it, inserted] = map_.try_emplace(copy.get(), std::move(config));
  if (!inserted) {
    // An equal key is stored already (try_emplace left `config` alone): it
    // takes the new configuration.
    it->second = std::move(config);
    use_list_.splice(use_list_.begin(), use_list_, it->first->position);
    return;
  }
  // Moving the owning pointer leaves the key object in place, so the map's raw pointer stays good.
  // With capacity 0 the loop below evicts the new entry at once.
  use_list_.push_front(std::move(copy));
  use_list_.front()->position = use_list_.begin();
  while (map_.size() > capacity_) EvictOldest();
}

void CgcAioCacheManager::EvictOldest() {
  // The map entry goes first, because erasing it reads the key that pop_back then frees.
  map_.erase(use_list_.back().get());
  use_list_.pop_back();
}

void CgcAioCacheManager::Clear() {
  map_.clear();
  use_list_.clear();
}

void CgcAioCacheManager::ResetStats() {
  hits_ = 0;
  misses_ = 0;
}

uint64_t CgcAioCacheManager::HashCount() { return g_hash_count.load(std::memory_order_relaxed); }

uint64_t CgcAioCacheManager::CompareCount() {
  return g_compare_count.load(std::memory_order_relaxed);
}

void CgcAioCacheManager::ResetProcessStats() {
  g_hash_count.store(0, std::memory_order_relaxed);
  g_compare_count.store(0, std::memory_order_relaxed);
}

void CgcAioCacheManager::DumpEntries(std::string& out) const {
  unsigned i = 0;
  // Index 0 is the most recently used entry.
  for (const auto& key : use_list_) {
    android::base::StringAppendF(&out, "\t\t\t\t key[H%X] %zu\n", i++, key->Hash());
    utils::StringAppendArrayF(out, "\t\t\t\t\t csc matrix:", " %f", key->ColorspaceMatrix());
    utils::StringAppendArrayF(out, "\t\t\t\t\t scene matrix:", " %f", key->SceneMatrix());
    android::base::StringAppendF(
        &out, "\t\t\t\t\tcgc config: %p, pre_lm: %p, cv: %p,post_lm : %p\n ",
        static_cast<const void*>(key->CgcConfig()), static_cast<const void*>(key->PreLm()),
        static_cast<const void*>(key->ComfortView()), static_cast<const void*>(key->PostLm()));
  }
}

}  // namespace lumetra::kest
