/* The dr_mp3 calls dr_libs.c's MP3 interface makes, as a table, so one handle type can run on
   either of the two builds of the library's decoder: dr_libs.c's own, whose synthesis rounds
   every sample to 16 bits (the int16 output, bit for bit the library's), and dr_mp3_f32.c's,
   built with float output, whose samples keep their full precision and range (peaks above full
   scale included). Both builds share the ma_dr_mp3 layout (its frame buffer is sized for float
   samples either way), which struct_size lets the opener check. */
#pragma once

#include <miniaudio.h>

typedef struct wispen_mp3_ops {
  ma_bool32 (*init_memory)(ma_dr_mp3* mp3, const void* data, size_t size,
                           const ma_allocation_callbacks* allocation);
  void (*uninit)(ma_dr_mp3* mp3);
  ma_uint64 (*frame_count)(ma_dr_mp3* mp3);
  ma_bool32 (*seek_to_start)(ma_dr_mp3* mp3);
  ma_bool32 (*seek)(ma_dr_mp3* mp3, ma_uint64 frame);
  ma_uint64 (*read_f32)(ma_dr_mp3* mp3, ma_uint64 frames, float* out);
  ma_uint64 (*read_s16)(ma_dr_mp3* mp3, ma_uint64 frames, ma_int16* out);
  void (*decoder_init)(ma_dr_mp3dec* decoder);
  /* Decodes one frame into pcm (the build's own sample type; null decodes nothing). */
  int (*decode_frame)(ma_dr_mp3dec* decoder, const ma_uint8* data, int bytes, void* pcm,
                      ma_dr_mp3dec_frame_info* info);
  size_t struct_size; /* sizeof(ma_dr_mp3) in that build */
} wispen_mp3_ops;

/* The float-output build (dr_mp3_f32.c). */
extern const wispen_mp3_ops wispen_mp3_f32_ops;

#ifndef NDEBUG
/* A failed library assertion inside either build: ends the guarded call (dr_libs.c). */
void wispen_dr_assertion_failed(void);
#endif
