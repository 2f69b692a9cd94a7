#pragma once
// The one current RecordConfig of the process and its file config.json.
//
// Thread-safe: the record is only ever copied or replaced whole under the lock, so a reader sees
// either the old record or the new one.

#include <filesystem>
#include <mutex>

#include "core/config/config.h"

namespace vidlark::config {

class AppState {
 public:
  explicit AppState(RecordConfig initial = default_config()) : config_(std::move(initial)) {}

  RecordConfig snapshot() const {
    std::lock_guard lock(mutex_);
    return config_;
  }
  void replace(RecordConfig next) {
    std::lock_guard lock(mutex_);
    config_ = std::move(next);
  }

 private:
  mutable std::mutex mutex_;
  RecordConfig config_;
};

// <per-user application-data folder>/vidlark/config.json, worked out anew on every call.
std::filesystem::path config_path();

// Start-up: replaces the record with the file's, or writes the current record (the defaults)
// to the file when it is missing or unreadable. Never fails.
void load_config(AppState& state);

RecordConfig config_snapshot(const AppState& state);

// Writes the record to the file (errors ignored), then makes it the current record.
void save_config_file(AppState& state, RecordConfig config);

}  // namespace vidlark::config
