// The library side of one hardware stage: it owns the configuration the
// composer's stage record points at and, optionally, a configuration locked
// by the calibration service, and fills the record.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "common/lumetra_generic_intf.h"

namespace lumetra {

// `StageType` is the record the composer reads,
// `ILumetraGeneric::DisplayStage<ConfigType>`.
template <typename StageType>
class GenericDisplayStage {
 public:
  using Stage = StageType;
  using ConfigType = typename StageType::Config;
  using ConfigPtr = std::shared_ptr<const ConfigType>;

  GenericDisplayStage() : stage_(&record_) {}
  virtual ~GenericDisplayStage() = default;

  // The record's callback is bound to this object, so a stage never moves.
  GenericDisplayStage(const GenericDisplayStage&) = delete;
  GenericDisplayStage& operator=(const GenericDisplayStage&) = delete;

  // The record the composer reads.
  const StageType& Record() const { return *stage_; }
  // Where the record lives inside a stage object, in bytes from the start of
  // the object: a caller that holds only the record finds its stage there.
  static constexpr std::size_t RecordOffset();
  // The configuration kept alive for the record; empty when the record
  // points at a built-in default or at nothing.
  const ConfigPtr& Config() const { return config_; }
  // The configuration locked by the calibration service; empty when none.
  const ConfigPtr& LockedConfig() const { return locked_config_; }
  bool ForceOff() const { return force_off_; }
  // The record's enable flag as it was when the locked configuration was
  // last applied.
  bool SavedEnable() const { return saved_enable_; }

  // Target of the record's accessed callback: the composer has written the
  // stage, so it is no longer dirty. The composer calls it without any of
  // the library's locks, so the flag is cleared atomically.
  void SetAccessed() { std::atomic_ref<bool>(stage_->dirty).store(false); }
  // The record's dirty flag, read atomically: for readers on other threads
  // than the composer's (the pipeline dump), which race with SetAccessed.
  bool Dirty() const { return std::atomic_ref<bool>(stage_->dirty).load(); }

  // Points the record at `config`; `changed` tells whether the pointer
  // differs from the one the record held. The stage keeps `config` alive as
  // its current configuration either way. Dirty and enable flags are left to
  // the caller.
  void SetConfig(ConfigPtr config, bool& changed) {
    changed = stage_->config != config.get();
    stage_->config = config.get();
    config_ = std::move(config);
  }

  // The same for a configuration the stage does not own (a built-in
  // default, which lives for the whole process): the current configuration
  // becomes empty.
  void SetConfig(const ConfigType* config, bool& changed) {
    changed = stage_->config != config;
    stage_->config = config;
    config_.reset();
  }

  // Raises the record's dirty flag: the composer must write the stage again.
  void MarkDirty() { stage_->dirty = true; }

  // Installs the accessed callback when the record has none, then enables
  // the record as requested unless the stage is forced off.
  void SetEnable(bool requested) {
    InstallCallback();
    stage_->enable = requested && !force_off_;
  }

  // Applies the locked configuration to the record. Without a lock the stage
  // is switched off and keeps its configuration pointer. With a lock the
  // record points at it, and is dirty when the pointer changed or the stage
  // was off; a dirty flag the composer has not yet consumed stays raised.
  void UpdateWithLockedConfig() {
    InstallCallback();
    if (!locked_config_) {
      stage_->enable = false;
      return;
    }
    saved_enable_ = stage_->enable;
    const ConfigType* old = stage_->config;
    stage_->config = locked_config_.get();
    config_ = locked_config_;
    if (old != locked_config_.get() || !saved_enable_) stage_->dirty = true;
    stage_->enable = !force_off_;
  }

  // Replaces the locked configuration (empty clears the lock).
  void SetLockedConfig(ConfigPtr config) { locked_config_ = std::move(config); }

  // While set, every enabling of the record leaves it disabled.
  void SetForceOff(bool force_off) { force_off_ = force_off; }

  // A new configuration holding the configuration type's defaults (its
  // value-initialised state: zeros, or the built-in defaults of a type that
  // declares them); empty when it cannot be allocated.
  static std::shared_ptr<ConfigType> AllocConfig() {
    try {
      return std::make_shared<ConfigType>();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

 protected:
  // The record, mutable for the derived stage objects.
  StageType& MutableRecord() { return *stage_; }

 private:
  void InstallCallback() {
    if (!stage_->accessed_callback) stage_->accessed_callback = [this] { SetAccessed(); };
  }

  StageType record_;
  // Always points at `record_`.
  StageType* stage_;
  ConfigPtr config_;
  ConfigPtr locked_config_;
  bool saved_enable_ = false;
  bool force_off_ = false;
};

template <typename StageType>
constexpr std::size_t GenericDisplayStage<StageType>::RecordOffset() {
  // The stage is polymorphic, so the layout is the compiler's; with no
  // virtual base it is fixed for every object of the type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  return offsetof(GenericDisplayStage, record_);
#pragma GCC diagnostic pop
}

}  // namespace lumetra
