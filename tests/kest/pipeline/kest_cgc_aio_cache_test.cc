/*
 * Checks the cache that maps a set of colour inputs, two matrices and four optional CGC
 * configurations, to a generated configuration. The tests build keys with Key() and store values
 * tagged by Config(), so a look-up shows by its tag which entry it returned. The key tests come
 * first because the cache can only find an entry if equality and hash agree. Hits and misses
 * belong to one cache object, while the hash and compare counts are static and carry over between
 * tests, so a test reads them beforehand or resets them.
 */
#include "kest/pipeline/kest_cgc_aio_cache.h"

#include <android-base/stringprintf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace lumetra::kest {
namespace {

using CgcConfigType = CgcAioCacheKey::CgcConfigType;
using Matrix = CgcAioCacheKey::Matrix;

constexpr Matrix kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Changes element 0 alone, so Scaled(1) equals the identity and makes the same key as kIdentity.
Matrix Scaled(float s) {
  Matrix m = kIdentity;
  m[0] = s;
  return m;
}

// Varies the scene matrix and the last configuration slot; the other matrix stays the identity and
// the other three slots stay null.
CgcAioCacheKey Key(const Matrix& scene,
                   const std::shared_ptr<const CgcConfigType>& post = nullptr) {
  return CgcAioCacheKey(kIdentity, scene, nullptr, nullptr, nullptr, post);
}

std::shared_ptr<CgcConfigType> Config(uint32_t tag) {
  auto c = std::make_shared<CgcConfigType>();
  c->r_values[0] = tag;
  return c;
}

TEST(CgcAioCacheKeyTest, EqualKeysHashAlike) {
  const auto a = std::make_shared<const CgcConfigType>();
  const auto b = std::make_shared<const CgcConfigType>();
  // The scene matrix holds 0.7 (0x3F333333), three ones (0x3F800000 each) and twelve zeros that
  // add nothing, which gives the sum expected at the end.
  const CgcAioCacheKey k1(Scaled(0.5f), Scaled(0.7f), a, nullptr, b, a);
  const CgcAioCacheKey k2(Scaled(0.5f), Scaled(0.7f), a, nullptr, b, a);
  CgcAioCacheKeyHasher hash;
  CgcAioCacheKeyEqual equal;
  EXPECT_TRUE(equal(&k1, &k2));
  EXPECT_EQ(hash(&k1), hash(&k2));
  EXPECT_FALSE(equal(&k1, nullptr));
  // Which slot holds an input matters.
  const CgcAioCacheKey swapped(Scaled(0.5f), Scaled(0.7f), a, b, nullptr, a);
  EXPECT_FALSE(equal(&k1, &swapped));
  // So does which matrix holds a value.
  const CgcAioCacheKey other(Scaled(0.7f), Scaled(0.5f), a, nullptr, b, a);
  EXPECT_FALSE(equal(&k1, &other));
  // The sums are the elements' bit patterns added in 64 bits.
  EXPECT_EQ(k1.SceneSum(), 0x3F333333ull + 3 * 0x3F800000ull);
}

// 0.0f and -0.0f differ in their sign bit, and NaNs can differ in sign and payload, so sums of raw
// bit patterns would differ for keys that must count as equal.
TEST(CgcAioCacheKeyTest, SignedZerosAndNaNsAgreeInHashAndEquality) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float a;
    float b;
  };
  for (const Case& c : {Case{0.0f, -0.0f}, Case{nan, -nan}, Case{nan, std::nanf("7")}}) {
    Matrix ma = kIdentity;
    Matrix mb = kIdentity;
    ma[4] = c.a;
    mb[4] = c.b;
    const CgcAioCacheKey ka = Key(ma);
    const CgcAioCacheKey kb = Key(mb);
    EXPECT_TRUE(CgcAioCacheKeyEqual()(&ka, &kb)) << c.a << " " << c.b;
    EXPECT_EQ(ka.Hash(), kb.Hash()) << c.a << " " << c.b;
    CgcAioCacheManager cache;
    // Stored under one variant and looked up with the other, so a difference in either hash or
    // equality would show as a miss.
    cache.Set(ka, Config(1));
    const auto found = cache.Get(kb);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->r_values[0], 1u);
    // A key holding a NaN finds itself too.
    EXPECT_NE(cache.Get(ka), nullptr);
  }
}

TEST(CgcAioCacheManagerTest, HitsMissesAndTheEmptyCache) {
  CgcAioCacheManager cache;
  const uint64_t hashes = CgcAioCacheManager::HashCount();
  // No input and identity matrices make a valid key.
  const CgcAioCacheKey empty = Key(kIdentity);
  // On an empty cache the look-up counts as a miss without hashing the key.
  EXPECT_EQ(cache.Get(empty), nullptr);
  EXPECT_EQ(CgcAioCacheManager::HashCount(), hashes);
  EXPECT_EQ(cache.Misses(), 1u);
  cache.Set(empty, Config(9));
  const auto found = cache.Get(Key(kIdentity));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->r_values[0], 9u);
  EXPECT_EQ(cache.Hits(), 1u);
  EXPECT_GT(CgcAioCacheManager::HashCount(), hashes);
  EXPECT_GT(CgcAioCacheManager::CompareCount(), 0u);
  EXPECT_EQ(cache.Get(Key(Scaled(2))), nullptr);
  EXPECT_EQ(cache.Misses(), 2u);
  // Storing under an equal key replaces the entry.
  cache.Set(Key(kIdentity), Config(10));
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(cache.Get(empty)->r_values[0], 10u);
  // Clears this object's hits and misses; the static counts need ResetProcessStats() below.
  cache.ResetStats();
  EXPECT_EQ(cache.Hits(), 0u);
  EXPECT_EQ(cache.Misses(), 0u);
  cache.Clear();
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_EQ(cache.Get(empty), nullptr);
  CgcAioCacheManager::ResetProcessStats();
  EXPECT_EQ(CgcAioCacheManager::HashCount(), 0u);
  EXPECT_EQ(CgcAioCacheManager::CompareCount(), 0u);
}

// Keys 0 to 59 fill the cache in order, so key 0 is the oldest. Storing key 60 evicts key 0, or
// key 1 if key 0 was used in between.
TEST(CgcAioCacheManagerTest, EvictsTheLeastRecentlyUsed) {
  for (const bool touch_oldest : {false, true}) {
    SCOPED_TRACE(touch_oldest ? "oldest used again" : "no use");
    CgcAioCacheManager cache;
    EXPECT_EQ(cache.Capacity(), 60u);
    for (int i = 0; i < 60; ++i) cache.Set(Key(Scaled(static_cast<float>(i))), Config(i));
    EXPECT_EQ(cache.Size(), 60u);
    if (touch_oldest) {
      ASSERT_NE(cache.Get(Key(Scaled(0))), nullptr);
    }
    cache.Set(Key(Scaled(60)), Config(60));
    EXPECT_EQ(cache.Size(), 60u);
    // Read after the extra use of key 0, so that hit is not counted. Of the three look-ups below
    // two hit in both variants: 1 and 60, or 0 and 60.
    const uint64_t hits = cache.Hits();
    EXPECT_EQ(cache.Get(Key(Scaled(0))) != nullptr, touch_oldest);
    EXPECT_EQ(cache.Get(Key(Scaled(1))) != nullptr, !touch_oldest);
    EXPECT_NE(cache.Get(Key(Scaled(60))), nullptr);
    EXPECT_EQ(cache.Hits(), hits + 2);
  }
}

TEST(CgcAioCacheManagerTest, CachedConfigurationOutlivesItsProducer) {
  CgcAioCacheManager cache;
  // A weak pointer sees whether the configuration is alive without keeping it alive itself.
  std::weak_ptr<CgcConfigType> watch;
  {
    auto config = Config(3);
    watch = config;
    cache.Set(Key(kIdentity), config);
  }
  EXPECT_FALSE(watch.expired());
  // Scaled(1) is the identity, so the first pass stores under the same key and replaces the entry,
  // which releases the watched configuration.
  for (int i = 1; i <= 60; ++i) cache.Set(Key(Scaled(static_cast<float>(i))), Config(i));
  EXPECT_TRUE(watch.expired());
}

TEST(CgcAioCacheManagerTest, DumpsEntriesMostRecentFirst) {
  CgcAioCacheManager cache;
  const auto post = std::make_shared<const CgcConfigType>();
  const CgcAioCacheKey first = Key(Scaled(0.5f), post);
  const CgcAioCacheKey second = Key(kIdentity);
  cache.Set(first, Config(1));
  cache.Set(second, Config(2));
  // The look-up moves the older entry back to the front, so it is dumped as H0 although it was
  // stored first.
  ASSERT_NE(cache.Get(first), nullptr);
  const uint64_t hashes = CgcAioCacheManager::HashCount();
  std::string out;
  cache.DumpEntries(out);
  EXPECT_EQ(CgcAioCacheManager::HashCount(), hashes);
  const std::string identity =
      " 1.000000 0.000000 0.000000 0.000000 0.000000 1.000000 0.000000 0.000000 0.000000 "
      "0.000000 1.000000 0.000000 0.000000 0.000000 0.000000 1.000000\n";
  const std::string half =
      " 0.500000 0.000000 0.000000 0.000000 0.000000 1.000000 0.000000 0.000000 0.000000 "
      "0.000000 1.000000 0.000000 0.000000 0.000000 0.000000 1.000000\n";
  const std::string expected =
      "\t\t\t\t key[H0] " + std::to_string(first.Hash()) + "\n\t\t\t\t\t csc matrix:" + identity +
      "\t\t\t\t\t scene matrix:" + half +
      android::base::StringPrintf(
          "\t\t\t\t\tcgc config: (nil), pre_lm: (nil), cv: (nil),post_lm : %p\n ",
          static_cast<const void*>(post.get())) +
      "\t\t\t\t key[H1] " + std::to_string(second.Hash()) + "\n\t\t\t\t\t csc matrix:" + identity +
      "\t\t\t\t\t scene matrix:" + identity +
      "\t\t\t\t\tcgc config: (nil), pre_lm: (nil), cv: (nil),post_lm : (nil)\n ";
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace lumetra::kest
