/* The one translation unit that compiles miniaudio's decoders, and the C interface of
   dr_libs.h over them. Every decoder uses miniaudio's default allocator. */
#define MINIAUDIO_IMPLEMENTATION
#include "audio/dr_libs.h"

#include <miniaudio.h>

struct wispen_drwav {
  ma_dr_wav wav;
};

static wispen_drwav* wav_or_null(wispen_drwav* handle, ma_bool32 opened) {
  if (opened) return handle;
  free(handle);
  return NULL;
}

wispen_drwav* wispen_drwav_open_memory(const void* data, size_t size) {
  wispen_drwav* handle = (wispen_drwav*)calloc(1, sizeof *handle);
  if (handle == NULL) return NULL;
  return wav_or_null(handle, ma_dr_wav_init_memory(&handle->wav, data, size, NULL));
}

wispen_drwav* wispen_drwav_open_file(const char* path) {
  wispen_drwav* handle = (wispen_drwav*)calloc(1, sizeof *handle);
  if (handle == NULL) return NULL;
  return wav_or_null(handle, ma_dr_wav_init_file(&handle->wav, path, NULL));
}

void wispen_drwav_close(wispen_drwav* wav) {
  if (wav == NULL) return;
  ma_dr_wav_uninit(&wav->wav);
  free(wav);
}

wispen_dr_format wispen_drwav_format(const wispen_drwav* wav) {
  wispen_dr_format format;
  format.channels = wav->wav.channels;
  format.sample_rate = wav->wav.sampleRate;
  format.bits_per_sample = wav->wav.bitsPerSample;
  format.format_tag = wav->wav.translatedFormatTag;
  format.total_frames = wav->wav.totalPCMFrameCount;
  return format;
}

int wispen_drwav_seek(wispen_drwav* wav, uint64_t frame) {
  return ma_dr_wav_seek_to_pcm_frame(&wav->wav, frame) != 0;
}

uint64_t wispen_drwav_read_f32(wispen_drwav* wav, uint64_t frames, float* out) {
  return ma_dr_wav_read_pcm_frames_f32(&wav->wav, frames, out);
}

uint64_t wispen_drwav_read_s16(wispen_drwav* wav, uint64_t frames, int16_t* out) {
  return ma_dr_wav_read_pcm_frames_s16(&wav->wav, frames, out);
}

int wispen_drwav_can_take_s16(const wispen_drwav* handle) {
  const ma_dr_wav* wav = &handle->wav;
  const int big_endian_samples =
      ma_dr_wav_is_container_be(wav->container) &&
      (wav->container != ma_dr_wav_container_aiff || wav->aiff.isLE == MA_FALSE);
  return wav->onRead == ma_dr_wav__on_read_memory && ma_dr_wav__is_little_endian() &&
         !big_endian_samples && wav->translatedFormatTag == MA_DR_WAVE_FORMAT_PCM &&
         wav->bitsPerSample == 16 && wav->channels > 0 &&
         ma_dr_wav_get_bytes_per_pcm_frame((ma_dr_wav*)wav) == 2u * wav->channels;
}

/* The steps of ma_dr_wav_read_pcm_frames_s16, ma_dr_wav_read_pcm_frames_le, ma_dr_wav_read_raw
   and the memory stream's read for 16-bit PCM, with the copy left out. */
uint64_t wispen_drwav_take_s16(wispen_drwav* handle, uint64_t frames, const unsigned char** bytes) {
  ma_dr_wav* wav = &handle->wav;
  const uint64_t frame_bytes = 2u * wav->channels;
  const uint64_t frames_left = wav->totalPCMFrameCount - wav->readCursorInPCMFrames;
  uint64_t want;
  size_t image_left;
  *bytes = wav->memoryStream.data + wav->memoryStream.currentReadPos;
  if (frames > MA_SIZE_MAX / frame_bytes) frames = MA_SIZE_MAX / frame_bytes;
  if (frames > frames_left) frames = frames_left;
  want = frames * frame_bytes;
  if (want > wav->bytesRemaining) want = wav->bytesRemaining;
  image_left = wav->memoryStream.dataSize - wav->memoryStream.currentReadPos;
  if (want > image_left) want = image_left;
  wav->memoryStream.currentReadPos += (size_t)want;
  wav->readCursorInPCMFrames += want / frame_bytes;
  wav->bytesRemaining -= want;
  return want / frame_bytes;
}

wispen_drflac* wispen_drflac_open_memory(const void* data, size_t size) {
  return (wispen_drflac*)ma_dr_flac_open_memory(data, size, NULL);
}

wispen_drflac* wispen_drflac_open_file(const char* path) {
  return (wispen_drflac*)ma_dr_flac_open_file(path, NULL);
}

void wispen_drflac_close(wispen_drflac* flac) {
  if (flac != NULL) ma_dr_flac_close((ma_dr_flac*)flac);
}

wispen_dr_format wispen_drflac_format(const wispen_drflac* flac) {
  const ma_dr_flac* f = (const ma_dr_flac*)flac;
  wispen_dr_format format;
  format.channels = f->channels;
  format.sample_rate = f->sampleRate;
  format.bits_per_sample = f->bitsPerSample;
  format.format_tag = 0;
  format.total_frames = f->totalPCMFrameCount;
  return format;
}

int wispen_drflac_seek(wispen_drflac* flac, uint64_t frame) {
  return ma_dr_flac_seek_to_pcm_frame((ma_dr_flac*)flac, frame) != 0;
}

uint64_t wispen_drflac_read_f32(wispen_drflac* flac, uint64_t frames, float* out) {
  return ma_dr_flac_read_pcm_frames_f32((ma_dr_flac*)flac, frames, out);
}
