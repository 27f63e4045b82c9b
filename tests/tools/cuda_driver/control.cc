// Stand-in driver: the test-control functions of standin_control.h.
#include <algorithm>
#include <cstdio>

#include "standin_state.h"

using namespace wispen::cuda_standin;

namespace {

// Each control takes this lock first and keeps it until it returns. The result must be held in a
// named variable, because a discarded one would unlock at once. The mutex is recursive, so a
// thread that already holds it can call a control without deadlocking.
std::unique_lock<std::recursive_mutex> lock_state() {
  return std::unique_lock<std::recursive_mutex>(state().mutex);
}

}  // namespace

STANDIN_EXPORT void cuda_standin_set_device_count(int count) {
  auto lock = lock_state();
  // A count of -1 becomes 0 and one above kMaxDevices becomes kMaxDevices.
  state().device_count = std::clamp(count, 0, kMaxDevices);
}

STANDIN_EXPORT void cuda_standin_set_attribute(int ordinal, int attribute, int value) {
  auto lock = lock_state();
  // The bound is kMaxDevices rather than the current device count, so a test can prepare a device
  // before making it visible. Other ordinals are ignored without an error.
  if (ordinal < 0 || ordinal >= kMaxDevices) return;
  state().devices[ordinal].attributes[attribute] = value;
}

STANDIN_EXPORT int cuda_standin_device_handle(int ordinal) {
  auto lock = lock_state();
  if (ordinal < 0 || ordinal >= kMaxDevices) return -1;
  return state().devices[ordinal].handle;
}

STANDIN_EXPORT void cuda_standin_fail(const char* symbol, int result, int skip, int times) {
  auto lock = lock_state();
  if (symbol == nullptr) return;
  // A second call for the same symbol replaces the whole earlier injection, its skip and times
  // included.
  state().injections[symbol] = Injection{result, skip, times};
}

STANDIN_EXPORT void cuda_standin_clear_failures(void) {
  auto lock = lock_state();
  state().injections.clear();
}

STANDIN_EXPORT long cuda_standin_calls(const char* symbol) {
  auto lock = lock_state();
  // Looking up with find leaves the map unchanged, so asking about a symbol with no entry gives 0
  // without adding one.
  auto it = state().calls.find(symbol != nullptr ? symbol : "");
  return it == state().calls.end() ? 0 : it->second;
}

STANDIN_EXPORT size_t cuda_standin_log_size(void) {
  auto lock = lock_state();
  return state().log.size();
}

STANDIN_EXPORT const char* cuda_standin_log_line(size_t i) {
  auto lock = lock_state();
  // The pointer leads into the stored line and the lock ends with this call, so copy the text
  // before the log changes or is cleared.
  return i < state().log.size() ? state().log[i].c_str() : nullptr;
}

STANDIN_EXPORT size_t cuda_standin_launch_count(void) {
  auto lock = lock_state();
  return state().launches.size();
}

STANDIN_EXPORT int cuda_standin_launch(size_t i, struct StandinLaunch* out) {
  auto lock = lock_state();
  // On -1 nothing has been written to the caller's struct.
  if (out == nullptr || i >= state().launches.size()) return -1;
  *out = state().launches[i];
  return 0;
}

STANDIN_EXPORT void cuda_standin_clear_log(void) {
  // Call counts and both launch lists go with the log, so indexes start again at 0. Injected
  // failures, the last graph and scripted times stay.
  auto lock = lock_state();
  state().log.clear();
  state().calls.clear();
  state().launches.clear();
  state().launch_counts.clear();
}

STANDIN_EXPORT size_t cuda_standin_last_graph_size(void) {
  auto lock = lock_state();
  return state().last_graph.size();
}

STANDIN_EXPORT const char* cuda_standin_last_graph_node(size_t i) {
  auto lock = lock_state();
  return i < state().last_graph.size() ? state().last_graph[i].c_str() : nullptr;
}

STANDIN_EXPORT void cuda_standin_count_launches(int on) {
  auto lock = lock_state();
  // The setting is kept here as well as in the executor, so that it can be passed on when the
  // executor is replaced.
  state().count_launches = on != 0;
  state().executor->count_launches(on != 0);
}

STANDIN_EXPORT int cuda_standin_launch_counts(size_t i, struct StandinCounts* out) {
  auto lock = lock_state();
  if (out == nullptr || i >= state().launch_counts.size()) return -1;
  *out = state().launch_counts[i];
  return 0;
}

STANDIN_EXPORT size_t cuda_standin_live_device_blocks(void) {
  auto lock = lock_state();
  return state().device_blocks.size();
}

STANDIN_EXPORT size_t cuda_standin_live_host_blocks(void) {
  auto lock = lock_state();
  return state().host_blocks.size();
}

STANDIN_EXPORT void cuda_standin_script_elapsed_ms(const float* values, size_t count) {
  auto lock = lock_state();
  // The new values replace any script still left over; a count of 0 empties it.
  state().scripted_elapsed.assign(values, values + count);
}

STANDIN_EXPORT void cuda_standin_list_foreign_images(int on) {
  auto lock = lock_state();
  state().list_foreign_images = on != 0;
}

STANDIN_EXPORT void cuda_standin_install_executor(void* executor) {
  auto lock = lock_state();
  if (executor == nullptr) {
    state().executor = make_default_executor();
  } else {
    // Ownership passes to the state, so the caller must not delete the executor. The void pointer
    // must have been made from a ModuleExecutor pointer, since this cast cannot adjust one to a
    // derived class.
    state().executor.reset(static_cast<ModuleExecutor*>(executor));
  }
  state().executor->count_launches(state().count_launches);
}
