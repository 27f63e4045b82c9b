// Stand-in driver: initialisation, the device table, primary contexts and error texts.
#include <cstdio>
#include <cstring>

#include "standin_state.h"

using namespace wispen::cuda_standin;

namespace {

// A context counts as valid when it is the very object held by some device record. Null would
// match a device whose context has not been created yet, so callers must deal with null first.
bool is_primary_context(context_t ctx) {
  for (const DeviceRecord& d : state().devices) {
    if (d.primary.get() == ctx) return true;
  }
  return false;
}

}  // namespace

STANDIN_EXPORT result_t cuInit(unsigned flags) {
  STANDIN_ENTER("cuInit");
  log_line("cuInit " + std::to_string(flags));
  // The log line is written before this check, so a refused call is recorded too. Refused flags
  // leave the initialised state as it was.
  if (flags != 0) return kInvalidValue;
  state().initialised = true;
  return kSuccess;
}

STANDIN_EXPORT result_t cuDeviceGetCount(int* count) {
  STANDIN_ENTER("cuDeviceGetCount");
  // A non-zero result is handed straight back to the caller, before any argument is looked at.
  if (result_t r = require_initialised()) return r;
  if (count == nullptr) return kInvalidValue;
  *count = state().device_count;
  return kSuccess;
}

STANDIN_EXPORT result_t cuDeviceGet(device_t* device, int ordinal) {
  STANDIN_ENTER("cuDeviceGet");
  log_line("cuDeviceGet " + std::to_string(ordinal));
  if (result_t r = require_initialised()) return r;
  if (device == nullptr) return kInvalidValue;
  // The limit is the visible count, not the table size: with a count of 2, ordinals 0 and 1
  // succeed and 2 gives kInvalidDevice even though the table may hold a record for it.
  if (ordinal < 0 || ordinal >= state().device_count) return kInvalidDevice;
  *device = state().devices[ordinal].handle;
  return kSuccess;
}

STANDIN_EXPORT result_t cuDeviceGetAttribute(int* value, DeviceAttribute attribute,
                                             device_t device) {
  STANDIN_ENTER("cuDeviceGetAttribute");
  log_line("cuDeviceGetAttribute " + std::to_string(attribute) + " " + std::to_string(device));
  if (result_t r = require_initialised()) return r;
  if (value == nullptr) return kInvalidValue;
  // The argument is a handle as given out by cuDeviceGet, not an ordinal, so it has to be looked
  // up rather than used as an index.
  DeviceRecord* d = device_by_handle(device);
  if (d == nullptr) return kInvalidDevice;
  auto it = d->attributes.find(attribute);
  // An attribute without an entry is an error rather than a zero, and the output stays untouched.
  // cuda_standin_set_attribute can add the entry.
  if (it == d->attributes.end()) return kInvalidValue;
  *value = it->second;
  return kSuccess;
}

STANDIN_EXPORT result_t cuDeviceGetName(char* name, int length, device_t device) {
  STANDIN_ENTER("cuDeviceGetName");
  if (result_t r = require_initialised()) return r;
  if (name == nullptr || length <= 0) return kInvalidValue;
  DeviceRecord* d = device_by_handle(device);
  if (d == nullptr) return kInvalidDevice;
  // The number in the name is the ordinal, found from the record's position in the table. A short
  // buffer gets a cut but terminated name: length 8 holds "Wispen " and the terminator.
  std::snprintf(name, static_cast<std::size_t>(length), "Wispen stand-in GPU %d",
                static_cast<int>(d - state().devices.data()));
  return kSuccess;
}

STANDIN_EXPORT result_t cuDevicePrimaryCtxRetain(context_t* ctx, device_t device) {
  STANDIN_ENTER("cuDevicePrimaryCtxRetain");
  log_line("cuDevicePrimaryCtxRetain " + std::to_string(device));
  if (result_t r = require_initialised()) return r;
  if (ctx == nullptr) return kInvalidValue;
  DeviceRecord* d = device_by_handle(device);
  if (d == nullptr) return kInvalidDevice;
  // The context is created on the first retain; later calls return the same pointer, so contexts
  // can be compared by address. No retain count is kept here.
  if (!d->primary) {
    d->primary = std::make_unique<ContextObject>();
    // This stores the ordinal, not the handle, because cuCtxGetDevice uses it to index the device
    // table.
    d->primary->device = static_cast<int>(d - state().devices.data());
  }
  *ctx = d->primary.get();
  return kSuccess;
}

STANDIN_EXPORT result_t cuCtxSetCurrent(context_t ctx) {
  STANDIN_ENTER("cuCtxSetCurrent");
  log_line("cuCtxSetCurrent " + (ctx ? std::to_string(ctx->device) : std::string("none")));
  if (result_t r = require_initialised()) return r;
  // Null is accepted and leaves no context current. Any other pointer must be a primary context,
  // and a refused one leaves the current context unchanged.
  if (ctx != nullptr && !is_primary_context(ctx)) return kInvalidContext;
  current_context() = ctx;
  return kSuccess;
}

STANDIN_EXPORT result_t cuCtxGetDevice(device_t* device) {
  STANDIN_ENTER("cuCtxGetDevice");
  // This must come before the context is dereferenced below, as there may be none current.
  if (result_t r = require_context()) return r;
  if (device == nullptr) return kInvalidValue;
  *device = state().devices[current_context()->device].handle;
  return kSuccess;
}

STANDIN_EXPORT result_t cuCtxSynchronize() {
  STANDIN_ENTER("cuCtxSynchronize");
  log_line("cuCtxSynchronize");
  return require_context();  // all work has already run
}

STANDIN_EXPORT result_t cuGetErrorString(result_t error, const char** text) {
  STANDIN_ENTER("cuGetErrorString");
  // The table is built once, on the first call, and its texts are string literals, so returned
  // pointers stay valid. Initialisation is not required, which lets a caller get the text for
  // kNotInitialized itself.
  static const std::map<result_t, const char*> kTexts = {
      {kSuccess, "stand-in: no error"},
      {kInvalidValue, "stand-in: invalid argument"},
      {kOutOfMemory, "stand-in: out of memory"},
      {kNotInitialized, "stand-in: driver not initialised"},
      {kNoDevice, "stand-in: no device"},
      {kInvalidDevice, "stand-in: invalid device"},
      {kInvalidImage, "stand-in: invalid module image"},
      {kInvalidContext, "stand-in: invalid or no current context"},
      {kNoBinaryForDevice, "stand-in: image not built for this device"},
      {kInvalidPtx, "stand-in: a PTX JIT compilation failed"},
      {kInvalidHandle, "stand-in: invalid handle"},
      {kIllegalState, "stand-in: illegal state"},
      {kNotFound, "stand-in: named symbol not found"},
      {kIllegalAddress, "stand-in: an illegal memory access was encountered"},
      {kLaunchOutOfResources, "stand-in: too many resources requested for launch"},
      {kLaunchTimeout, "stand-in: the launch timed out and was terminated"},
      {kLaunchFailed, "stand-in: unspecified launch failure"},
      {kNotSupported, "stand-in: operation not supported"},
      {kCaptureUnsupported, "stand-in: operation not allowed while capturing"},
      {kUnknown, "stand-in: unknown error"},
  };
  if (text == nullptr) return kInvalidValue;
  auto it = kTexts.find(error);
  // An unlisted code also clears the output, so the caller is not left with the text of an earlier
  // error.
  if (it == kTexts.end()) {
    *text = nullptr;
    return kInvalidValue;
  }
  *text = it->second;
  return kSuccess;
}

// Other toolkit libraries loaded into the same process (NVRTC among them) open the driver by
// its soname and ask it for its internal export tables; the stand-in has none to offer.
STANDIN_EXPORT result_t cuGetExportTable(const void** table, const void* table_id) {
  STANDIN_ENTER("cuGetExportTable");
  (void)table_id;
  // A caller that looks only at the pointer still sees that there is no table. A null output is
  // tolerated, and the result is the same either way.
  if (table != nullptr) *table = nullptr;
  return kNotSupported;
}
