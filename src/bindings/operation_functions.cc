#include "bindings/operation_functions.h"

#include "bindings/autotune_functions.h"
#include "bindings/cepstra_adjoint_functions.h"
#include "bindings/cepstra_functions.h"
#include "bindings/contrast_functions.h"
#include "bindings/conv_functions.h"
#include "bindings/cqt_functions.h"
#include "bindings/db_functions.h"
#include "bindings/fft_functions.h"
#include "bindings/frame_feature_functions.h"
#include "bindings/griffinlim_functions.h"
#include "bindings/istft_adjoint_functions.h"
#include "bindings/istft_functions.h"
#include "bindings/lfilter_functions.h"
#include "bindings/mel_adjoint_functions.h"
#include "bindings/mel_functions.h"
#include "bindings/shape_hint_functions.h"
#include "bindings/spectral_functions.h"
#include "bindings/stft_adjoint_functions.h"
#include "bindings/stft_functions.h"

namespace wispen {

void add_operation_functions(pybind11::module_& m) {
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
  init_cepstra_adj_defs(m);     // cepstra_adjoint_resident
  init_cqt_defs(m);             // cqt_staged ... icqt_direct_staged
  init_conv_defs(m);            // conv_fft_staged ... conv_adjoint_resident
  init_lfilter_defs(m);         // lfilter_pack_resident, lfilter_staged, lfilter_resident
  add_shape_hint_functions(m);  // set_shape_hint, shape_epoch, shape_hint_clear, route_explain
  init_autotune_defs(m);        // the autotuning functions close the table
}

}  // namespace wispen
