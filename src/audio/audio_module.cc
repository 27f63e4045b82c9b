// The _audio extension module: loading, resampling and sample conversion of audio files and
// buffers. This file is compiled for the baseline instruction set; it only declares the
// module, the functions live in the *_bindings files.
#include <pybind11/pybind11.h>

extern "C" {
#include <libavutil/log.h>
}

#include "audio/conversion_bindings.h"
#include "audio/level_bindings.h"
#include "audio/load_bindings.h"
#include "audio/stream_bindings.h"
#include "audio/tag_bindings.h"
#include "audio/thread_bindings.h"
#include "audio/write_bindings.h"
#include "bindings/module_startup.h"

namespace {

// FFmpeg reports only errors, from the moment the module is loaded.
const bool ffmpeg_log_errors_only = (av_log_set_level(AV_LOG_ERROR), true);

}  // namespace

PYBIND11_MODULE(_audio, m) {
  wispen::run_module_startup("_audio");
  m.doc() = "wispen native audio loader (dr_wav + dr_mp3 + libav + soxr)";
  wispen::audio::add_thread_functions(m);
  wispen::audio::add_loading_functions(m);
  wispen::audio::add_overlapped_function(m);
  wispen::audio::add_info_functions(m);
  wispen::audio::add_writing_functions(m);
  wispen::audio::add_conversion_functions(m);
  wispen::audio::add_level_functions(m);
  wispen::audio::add_tag_functions(m);
  wispen::audio::add_writer_class(m);
  wispen::audio::add_stream_class(m);
}
