// The _nvrun extension module: the GPU operations on numpy arrays and device addresses through
// the CUDA driver API and NVRTC. This file is the module's definition and its table of
// contents. The definition is multi-phase: the initialisation function checks the interpreter
// and returns the definition; the exec slot runs the module body once per interpreter (an
// import after the module was dropped from sys.modules gets the same, populated module back).
// The module keeps no state of its own; the driver binding, contexts, caches, pools, hints and
// flags are process-wide and created on first use, so importing touches no driver.
//
// Every function runs with the interpreter lock held and never releases it; failures reach
// Python through pybind11's standard translation (invalid_argument, domain, length and range
// errors as ValueError, out_of_range as IndexError, overflow as OverflowError, bad_alloc as
// MemoryError, other standard exceptions as RuntimeError).
#include <pybind11/pybind11.h>

#include "bindings/autotune_functions.h"
#include "bindings/cepstra_functions.h"
#include "bindings/contrast_functions.h"
#include "bindings/conv_functions.h"
#include "bindings/cqt_functions.h"
#include "bindings/db_functions.h"
#include "bindings/fft_functions.h"
#include "bindings/frame_feature_functions.h"
#include "bindings/gpu_module_definition.h"
#include "bindings/griffinlim_functions.h"
#include "bindings/istft_adjoint_functions.h"
#include "bindings/istft_functions.h"
#include "bindings/lfilter_functions.h"
#include "bindings/mel_adjoint_functions.h"
#include "bindings/mel_functions.h"
#include "bindings/runtime_control_functions.h"
#include "bindings/shape_hint_functions.h"
#include "bindings/spectral_functions.h"
#include "bindings/stft_adjoint_functions.h"
#include "bindings/stft_functions.h"
#include "cuda/nvrun/device_functions.h"

namespace py = pybind11;

namespace wispen {
namespace {

constexpr const char* kNvrunDoc = "wispen CUDA runtime for numpy arrays (driver API + NVRTC)";

// The module body: the functions in the module's fixed order.
void init_nvrun_module(py::module_& m) {
  m.doc() = py::str(kNvrunDoc);
  add_device_functions(m);           // abi_version ... nvrtc_version
  add_runtime_control_functions(m);  // set_deterministic, drain_pool, clear_tables
  // The operation families register here, one function each, in this order: fft, stft, istft,
  // mel, spectral, the frame rms, onset strength and tonnetz functions, db, cepstra, cqt, conv,
  // lfilter.
  init_fft_defs(m);             // fft_staged ... irfft_resident
  init_stft_defs(m);            // stft_staged, stft_resident
  init_stft_adjoint_defs(m);    // stft_adjoint_resident, stft_adjoint_mode_resident
  init_istft_defs(m);           // istft_staged, istft_resident
  init_istft_adjoint_defs(m);   // istft_adjoint_resident
  init_griffinlim_defs(m);      // griffinlim_staged, griffinlim_resident
  init_mel_defs(m);             // mel_staged, mel_resident
  init_mel_adjoint_defs(m);     // mel_adjoint_resident
  init_spectral_defs(m);        // spectral_staged ... spectral_adjoint_resident
  init_contrast_defs(m);        // contrast_staged ... contrast_adjoint_resident
  init_frame_feature_defs(m);   // rms_resident ... tonnetz_staged
  init_db_defs(m);              // db_resident, db_inv_resident, db_adjoint_resident
  init_cepstra_defs(m);         // inverse_mel_scale_staged ... cepstra_resident
  init_cqt_defs(m);             // cqt_staged ... icqt_direct_staged
  init_conv_defs(m);            // conv_fft_staged ... conv_adjoint_resident
  init_lfilter_defs(m);         // lfilter_pack_resident, lfilter_staged, lfilter_resident
  add_shape_hint_functions(m);  // set_shape_hint, shape_epoch, shape_hint_clear, route_explain
  init_autotune_defs(m);        // the autotuning functions close the table
}

}  // namespace
}  // namespace wispen

namespace {

int exec_nvrun_module(PyObject* module) {
  return wispen::exec_module_body_once(module, &wispen::init_nvrun_module);
}

}  // namespace

PYBIND11_PLUGIN_IMPL(_nvrun) {
  return wispen::define_module("_nvrun", &exec_nvrun_module);
}
