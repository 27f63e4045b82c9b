/* dr_mp3 built a second time, with float output and nothing else of miniaudio visible outside
   this file (every library function is static here, so the two builds never clash): the MP3
   float paths decode through it, the int16 output through dr_libs.c's 16-bit build. Library
   assertions end the guarded call of dr_libs.c, as they do in its own build. */
#ifndef NDEBUG
void wispen_dr_assertion_failed(void);
#define WISPEN_DR_ASSERT(condition) ((condition) ? (void)0 : wispen_dr_assertion_failed())
#define MA_ASSERT(condition) WISPEN_DR_ASSERT(condition)
#define MA_DR_MP3_ASSERT(condition) WISPEN_DR_ASSERT(condition)
#endif

#define MA_API static
#define MA_NO_WAV
#define MA_NO_FLAC
#define MA_DR_MP3_FLOAT_OUTPUT
#define MINIAUDIO_IMPLEMENTATION
#include <miniaudio.h>

#include "audio/dr_mp3_ops.h"

const wispen_mp3_ops wispen_mp3_f32_ops = {
    ma_dr_mp3_init_memory,         ma_dr_mp3_uninit,
    ma_dr_mp3_get_pcm_frame_count, ma_dr_mp3_seek_to_start_of_stream,
    ma_dr_mp3_seek_to_pcm_frame,   ma_dr_mp3_read_pcm_frames_f32,
    ma_dr_mp3_read_pcm_frames_s16, ma_dr_mp3dec_init,
    ma_dr_mp3dec_decode_frame,     sizeof(ma_dr_mp3),
};
