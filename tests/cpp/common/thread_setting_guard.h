// Restores the module's thread-count setting when a test that changes it ends.
#pragma once

#include <cstdint>

#include "common/thread_settings.h"

namespace wispen::testing {

class ThreadSettingGuard {
 public:
  explicit ThreadSettingGuard(std::int32_t value) : saved_(thread_setting.load()) {
    thread_setting.store(value);
  }
  ~ThreadSettingGuard() { thread_setting.store(saved_); }
  ThreadSettingGuard(const ThreadSettingGuard&) = delete;
  ThreadSettingGuard& operator=(const ThreadSettingGuard&) = delete;

 private:
  std::int32_t saved_;
};

}  // namespace wispen::testing
