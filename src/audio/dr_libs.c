/* The one translation unit that compiles miniaudio's decoders, and the C interface of
   dr_libs.h over them. Every decoder uses miniaudio's default allocator.

   Where the library trusts its input more than a hostile file allows, the checks sit here:
   ADPCM block headers are validated before the library decodes them (an MS-ADPCM predictor
   index outside its 7-entry tables would be read out of bounds), the frame count an opened
   WAV stream claims is bounded by the bytes that follow the data start, float samples become
   16-bit integers through our own conversion (the library's own casts NaN to int), a FLAC
   frame that failed to decode is never served by a later seek, and every FLAC call may read
   only a few times its input. A call that breaks a library assertion (in builds with
   assertions) or runs out of that budget is ended by a longjmp back to its wrapper, which
   reports failure and never uses the decoder again, instead of aborting or looping. */
/* Every library function is static to this file, so the compiler drops the parts of miniaudio
   the wrappers never reach instead of compiling all of it (most of the build time otherwise). */
#define MA_API static
#define MINIAUDIO_IMPLEMENTATION
#include "audio/dr_libs.h"

#include <math.h>
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

/* The recovery point of the wrapper call running on this thread, or null outside one. */
static _Thread_local jmp_buf* wispen_dr_recovery = NULL;

#ifndef NDEBUG
void wispen_dr_assertion_failed(void);
void wispen_dr_assertion_failed(void) {
  if (wispen_dr_recovery != NULL) longjmp(*wispen_dr_recovery, 1);
  abort();
}

#define WISPEN_DR_ASSERT(condition) ((condition) ? (void)0 : wispen_dr_assertion_failed())
#define MA_ASSERT(condition) WISPEN_DR_ASSERT(condition)
#define MA_DR_WAV_ASSERT(condition) WISPEN_DR_ASSERT(condition)
#define MA_DR_FLAC_ASSERT(condition) WISPEN_DR_ASSERT(condition)
#define MA_DR_MP3_ASSERT(condition) WISPEN_DR_ASSERT(condition)
#endif

#include <miniaudio.h>

#include "audio/dr_mp3_ops.h"

struct wispen_drwav {
  ma_dr_wav wav;
  int damaged; /* an ADPCM block header is out of range */
  int broken;  /* a library assertion failed; the decoder is not used again */
};

struct wispen_drflac {
  ma_dr_flac* flac;
  int broken;
  /* The library's own byte source, which the counting callbacks below forward to. */
  ma_dr_flac_read_proc read;
  ma_dr_flac_seek_proc seek;
  /* Bytes one call may read or skip: a few passes over the input. */
  ma_uint64 budget;
};

/* The byte source and the budget of the dr_flac call running on this thread. dr_flac's
   binary-search seek can go round for ever between frames whose headers number them out of
   order, so every call may read (or skip) only a few times the input's size; a call that
   goes past that is ended through the recovery point, like a failed assertion. */
static _Thread_local ma_dr_flac_read_proc wispen_flac_read = NULL;
static _Thread_local ma_dr_flac_seek_proc wispen_flac_seek = NULL;
static _Thread_local ma_uint64 wispen_flac_budget = 0;

static void spend_flac_budget(ma_uint64 bytes) {
  if (bytes > wispen_flac_budget) {
    if (wispen_dr_recovery != NULL) longjmp(*wispen_dr_recovery, 1);
    abort();
  }
  wispen_flac_budget -= bytes;
}

static size_t counting_flac_read(void* user, void* out, size_t bytes) {
  spend_flac_budget(bytes);
  return wispen_flac_read(user, out, bytes);
}

/* A seek costs what it skips forwards, and a little for every call, so that a loop of seeks
   alone runs out too. */
static ma_bool32 counting_flac_seek(void* user, int offset, ma_dr_flac_seek_origin origin) {
  spend_flac_budget(
      64 + (origin == ma_dr_flac_seek_origin_current && offset > 0 ? (ma_uint64)offset : 0));
  return wispen_flac_seek(user, offset, origin);
}

/* Runs body(context) under a recovery point; 0 when a library assertion (or the budget)
   ended it. Calls never nest, and the point is cleared on both ways out, so no later jump can
   reach a frame that has returned (even when a signal handler's own jump left the body). */
static int run_guarded(void (*body)(void*), void* context) {
  jmp_buf point;
  if (setjmp(point) != 0) {
    wispen_dr_recovery = NULL;
    return 0;
  }
  wispen_dr_recovery = &point;
  body(context);
  wispen_dr_recovery = NULL;
  return 1;
}

/* ---- dr_wav ---- */

/* Bytes of the input the decoder reads: the memory image, or the file's current size. */
static ma_uint64 wav_input_bytes(const ma_dr_wav* wav) {
  struct stat status;
  if (wav->onRead == ma_dr_wav__on_read_memory) return wav->memoryStream.dataSize;
  if (fstat(fileno((FILE*)wav->pUserData), &status) != 0 || status.st_size < 0) return 0;
  return (ma_uint64)status.st_size;
}

/* Lowers the stream's frame count to what the bytes from the data start to the end of the
   input can hold: an ADPCM byte gives at most two samples, and a block's header at most two
   frames; other formats take their fixed bytes per frame from the data chunk. Decoding never
   reaches past that bound, so only claims the input cannot back are cut. */
static void bound_wav_frames(ma_dr_wav* wav) {
  const ma_uint64 input = wav_input_bytes(wav);
  const ma_uint64 after = input > wav->dataChunkDataPos ? input - wav->dataChunkDataPos : 0;
  ma_uint64 bound;
  if (ma_dr_wav__is_compressed_format_tag(wav->translatedFormatTag)) {
    bound = after / wav->channels * 2 + 2;
  } else {
    const ma_uint32 frame_bytes = ma_dr_wav_get_bytes_per_pcm_frame(wav);
    const ma_uint64 data = wav->dataChunkDataSize < after ? wav->dataChunkDataSize : after;
    bound = frame_bytes == 0 ? 0 : data / frame_bytes;
  }
  if (wav->totalPCMFrameCount > bound) wav->totalPCMFrameCount = bound;
}

/* Reads the ADPCM block headers the decoder will meet. An MS-ADPCM predictor index outside
   the 7-entry coefficient tables would make the library read past them once it goes on after
   that block, so the stream ends before such a block; an IMA step index outside its 89-entry
   table makes the library skip the block. Either marks the stream damaged, and so does an IMA
   block layout whose headers cannot be located (the library then reads across blocks). */
static void check_adpcm_blocks(wispen_drwav* handle) {
  ma_dr_wav* wav = &handle->wav;
  const int ms = wav->translatedFormatTag == MA_DR_WAVE_FORMAT_ADPCM;
  const ma_uint32 channels = wav->channels;
  const ma_uint32 block = wav->fmt.blockAlign;
  const ma_uint32 header = (ms ? 7u : 4u) * channels;
  const ma_uint64 input = wav_input_bytes(wav);
  /* A block shorter than its header wraps the library's byte count: it reads one block. */
  const int single_block = block < header;
  ma_uint64 frames_per_block;
  ma_uint64 k;
  if (!ma_dr_wav__is_compressed_format_tag(wav->translatedFormatTag) || channels == 0) return;
  if (!ms && !single_block && (block - header) % (4u * channels) != 0) {
    handle->damaged = 1;
    return;
  }
  frames_per_block = single_block ? 0 : (ms ? 2u : 1u) + (ma_uint64)(block - header) * 2 / channels;
  for (k = 0; k == 0 || (!single_block && k * frames_per_block < wav->totalPCMFrameCount); ++k) {
    const ma_uint64 at = wav->dataChunkDataPos + k * block;
    ma_uint8 bytes[14];
    int bad;
    if (at > input || input - at < header) break;
    if (!ma_dr_wav__seek_from_start(wav->onSeek, at, wav->pUserData) ||
        wav->onRead(wav->pUserData, bytes, header) != header) {
      break;
    }
    bad = ms ? (bytes[0] >= 7 || (channels == 2 && bytes[1] >= 7))
             : (bytes[2] >= 89 || (channels == 2 && bytes[6] >= 89));
    if (bad) {
      handle->damaged = 1;
      if (ms && wav->totalPCMFrameCount > k * frames_per_block) {
        wav->totalPCMFrameCount = k * frames_per_block;
      }
      break;
    }
    if (single_block) break;
  }
  ma_dr_wav__seek_from_start(wav->onSeek, wav->dataChunkDataPos, wav->pUserData);
}

typedef struct wav_open_call {
  wispen_drwav* handle;
  const void* data;
  size_t size;
  const char* path;
  ma_bool32 opened;
} wav_open_call;

static void wav_open_body(void* context) {
  wav_open_call* call = (wav_open_call*)context;
  ma_dr_wav* wav = &call->handle->wav;
  call->opened = call->path != NULL ? ma_dr_wav_init_file(wav, call->path, NULL)
                                    : ma_dr_wav_init_memory(wav, call->data, call->size, NULL);
  if (!call->opened) return;
  check_adpcm_blocks(call->handle);
  bound_wav_frames(wav);
}

static void wav_close_body(void* context) {
  ma_dr_wav_uninit(&((wispen_drwav*)context)->wav);
}

static wispen_drwav* open_wav(const void* data, size_t size, const char* path) {
  wav_open_call call;
  call.handle = (wispen_drwav*)calloc(1, sizeof *call.handle);
  if (call.handle == NULL) return NULL;
  call.data = data;
  call.size = size;
  call.path = path;
  call.opened = MA_FALSE;
  if (run_guarded(wav_open_body, &call) && call.opened) return call.handle;
  if (call.opened) run_guarded(wav_close_body, call.handle);
  free(call.handle);
  return NULL;
}

wispen_drwav* wispen_drwav_open_memory(const void* data, size_t size) {
  return open_wav(data, size, NULL);
}

wispen_drwav* wispen_drwav_open_file(const char* path) {
  return open_wav(NULL, 0, path);
}

void wispen_drwav_close(wispen_drwav* wav) {
  if (wav == NULL) return;
  run_guarded(wav_close_body, wav);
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

int wispen_drwav_blocks_damaged(const wispen_drwav* wav) {
  return wav->damaged;
}

typedef struct wav_seek_call {
  wispen_drwav* handle;
  uint64_t frame;
  ma_bool32 done;
} wav_seek_call;

static void wav_seek_body(void* context) {
  wav_seek_call* call = (wav_seek_call*)context;
  call->done = ma_dr_wav_seek_to_pcm_frame(&call->handle->wav, call->frame);
}

int wispen_drwav_seek(wispen_drwav* wav, uint64_t frame) {
  wav_seek_call call;
  call.handle = wav;
  call.frame = frame;
  call.done = MA_FALSE;
  if (wav->broken) return 0;
  if (!run_guarded(wav_seek_body, &call)) wav->broken = 1;
  return !wav->broken && call.done;
}

/* dr_wav's float to 16-bit conversion, (int)((clamp(x, -1, 1) + 1) * 32767.5) - 32768 in the
   sample's own precision, with NaN (which the library would cast) giving -32768. */
static ma_int16 f32_to_s16(float x) {
  float c;
  if (x != x) return -32768;
  c = x < -1 ? -1 : (x > 1 ? 1 : x);
  c = c + 1;
  return (ma_int16)((int)(c * 32767.5f) - 32768);
}

static ma_int16 f64_to_s16(double x) {
  double c;
  if (x != x) return -32768;
  c = x < -1 ? -1 : (x > 1 ? 1 : x);
  c = c + 1;
  return (ma_int16)((int)(c * 32767.5) - 32768);
}

/* ma_dr_wav_read_pcm_frames_s16 for IEEE float streams, converting with the functions above. */
static ma_uint64 read_ieee_as_s16(ma_dr_wav* wav, ma_uint64 frames, ma_int16* out) {
  ma_uint8 raw[4096];
  const ma_uint32 frame_bytes = ma_dr_wav_get_bytes_per_pcm_frame(wav);
  const ma_uint32 sample_bytes = wav->channels == 0 ? 0 : frame_bytes / wav->channels;
  ma_uint64 done = 0;
  if (frame_bytes == 0 || sample_bytes == 0 || frame_bytes % wav->channels != 0) return 0;
  while (done < frames) {
    const ma_uint64 chunk = ma_dr_wav_min(frames - done, sizeof raw / frame_bytes);
    const ma_uint64 got = chunk == 0 ? 0 : ma_dr_wav_read_pcm_frames(wav, chunk, raw);
    const size_t samples = (size_t)got * wav->channels;
    size_t i;
    if (got == 0) break;
    for (i = 0; i < samples; ++i) {
      if (sample_bytes == 4) {
        float x;
        memcpy(&x, raw + 4 * i, 4);
        out[i] = f32_to_s16(x);
      } else if (sample_bytes == 8) {
        double x;
        memcpy(&x, raw + 8 * i, 8);
        out[i] = f64_to_s16(x);
      } else {
        out[i] = 0;
      }
    }
    out += samples;
    done += got;
  }
  return done;
}

typedef struct wav_read_call {
  wispen_drwav* handle;
  uint64_t frames;
  void* out;
  int as_s16;
  uint64_t got;
} wav_read_call;

/* Unsigned 8-bit PCM has its zero at 128, and the library's float conversion (x / 127.5 - 1)
   puts silence at +1/255. Its output is mapped back to the byte and converted as
   (x - 128) / 128, which the 16-bit conversion ((x - 128) << 8) agrees with. */
static void center_u8_samples(float* samples, size_t count) {
  size_t i;
  for (i = 0; i < count; ++i) {
    const long byte = lrintf((samples[i] + 1.0f) * 127.5f);
    samples[i] = (float)(byte - 128) / 128.0f;
  }
}

static void wav_read_body(void* context) {
  wav_read_call* call = (wav_read_call*)context;
  ma_dr_wav* wav = &call->handle->wav;
  if (!call->as_s16) {
    call->got = ma_dr_wav_read_pcm_frames_f32(wav, call->frames, (float*)call->out);
    if (wav->translatedFormatTag == MA_DR_WAVE_FORMAT_PCM && wav->bitsPerSample == 8) {
      center_u8_samples((float*)call->out, (size_t)call->got * wav->channels);
    }
  } else if (wav->translatedFormatTag == MA_DR_WAVE_FORMAT_IEEE_FLOAT) {
    call->got = read_ieee_as_s16(wav, call->frames, (ma_int16*)call->out);
  } else {
    call->got = ma_dr_wav_read_pcm_frames_s16(wav, call->frames, (ma_int16*)call->out);
  }
}

/* Reads until `frames` are read or a read gives none: the library's ADPCM readers return
   early at a damaged block and go on with the next one on the next call, so stopping at the
   first short read would end the stream at a place the float reader goes past. */
static uint64_t read_wav(wispen_drwav* wav, uint64_t frames, void* out, int as_s16) {
  const size_t sample_bytes = as_s16 ? sizeof(ma_int16) : sizeof(float);
  uint64_t done = 0;
  while (done < frames && !wav->broken) {
    wav_read_call call;
    call.handle = wav;
    call.frames = frames - done;
    call.out = (unsigned char*)out + (size_t)done * wav->wav.channels * sample_bytes;
    call.as_s16 = as_s16;
    call.got = 0;
    if (!run_guarded(wav_read_body, &call)) wav->broken = 1;
    if (wav->broken || call.got == 0) break;
    done += call.got;
  }
  return done;
}

uint64_t wispen_drwav_read_f32(wispen_drwav* wav, uint64_t frames, float* out) {
  return read_wav(wav, frames, out, 0);
}

uint64_t wispen_drwav_read_s16(wispen_drwav* wav, uint64_t frames, int16_t* out) {
  return read_wav(wav, frames, out, 1);
}

int wispen_drwav_can_take_s16(const wispen_drwav* handle) {
  const ma_dr_wav* wav = &handle->wav;
  const int big_endian_samples =
      ma_dr_wav_is_container_be(wav->container) &&
      (wav->container != ma_dr_wav_container_aiff || wav->aiff.isLE == MA_FALSE);
  return !handle->broken && wav->onRead == ma_dr_wav__on_read_memory &&
         ma_dr_wav__is_little_endian() && !big_endian_samples &&
         wav->translatedFormatTag == MA_DR_WAVE_FORMAT_PCM && wav->bitsPerSample == 16 &&
         wav->channels > 0 &&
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

/* ---- dr_flac ---- */

/* True when the decoder's position lies where the frame it holds says: the frame's first
   sample (from its header) plus the samples consumed of it. A frame dropped by the reader
   (bad CRC) or misplaced by a seek breaks this. True before any frame is loaded. */
static int flac_position_aligned(ma_dr_flac* flac) {
  const ma_uint32 block = flac->currentFLACFrame.header.blockSizeInPCMFrames;
  ma_uint64 first;
  if (block == 0) return 1;
  ma_dr_flac__get_pcm_frame_range_of_current_flac_frame(flac, &first, NULL);
  return first + (block - flac->currentFLACFrame.pcmFramesRemaining) == flac->currentPCMFrame;
}

typedef struct flac_open_call {
  const void* data;
  size_t size;
  const char* path;
  ma_dr_flac* flac;
} flac_open_call;

/* Opens, and when the stream info gives no sample rate takes the first decodable frame's. */
static void flac_open_body(void* context) {
  flac_open_call* call = (flac_open_call*)context;
  ma_dr_flac* flac = call->path != NULL ? ma_dr_flac_open_file(call->path, NULL)
                                        : ma_dr_flac_open_memory(call->data, call->size, NULL);
  call->flac = flac;
  if (flac == NULL || flac->sampleRate != 0) return;
  if (ma_dr_flac__read_and_decode_next_flac_frame(flac)) {
    flac->sampleRate = flac->currentFLACFrame.header.sampleRate;
  }
  ma_dr_flac__seek_to_first_frame(flac);
}

static void flac_close_body(void* context) {
  ma_dr_flac_close((ma_dr_flac*)context);
}

static wispen_drflac* open_flac(const void* data, size_t size, const char* path) {
  flac_open_call call;
  wispen_drflac* handle = (wispen_drflac*)calloc(1, sizeof *handle);
  if (handle == NULL) return NULL;
  call.data = data;
  call.size = size;
  call.path = path;
  call.flac = NULL;
  if (run_guarded(flac_open_body, &call) && call.flac != NULL) {
    ma_uint64 input = size;
    struct stat status;
    if (path != NULL) {
      input = fstat(fileno((FILE*)call.flac->bs.pUserData), &status) == 0 && status.st_size > 0
                  ? (ma_uint64)status.st_size
                  : 0;
    }
    handle->flac = call.flac;
    handle->read = call.flac->bs.onRead;
    handle->seek = call.flac->bs.onSeek;
    handle->budget = 4 * input + ((ma_uint64)1 << 20);
    call.flac->bs.onRead = counting_flac_read;
    call.flac->bs.onSeek = counting_flac_seek;
    return handle;
  }
  /* An assertion inside the library's own open leaves what it had allocated unreachable (a
     small leak on a file that breaks the library); one after it closes the decoder here. */
  if (call.flac != NULL) run_guarded(flac_close_body, call.flac);
  free(handle);
  return NULL;
}

wispen_drflac* wispen_drflac_open_memory(const void* data, size_t size) {
  return open_flac(data, size, NULL);
}

wispen_drflac* wispen_drflac_open_file(const char* path) {
  return open_flac(NULL, 0, path);
}

void wispen_drflac_close(wispen_drflac* flac) {
  if (flac == NULL) return;
  /* The library tells a decoder on a file it must close by its read callback. */
  flac->flac->bs.onRead = flac->read;
  flac->flac->bs.onSeek = flac->seek;
  run_guarded(flac_close_body, flac->flac);
  free(flac);
}

wispen_dr_format wispen_drflac_format(const wispen_drflac* flac) {
  const ma_dr_flac* f = flac->flac;
  wispen_dr_format format;
  format.channels = f->channels;
  format.sample_rate = f->sampleRate;
  format.bits_per_sample = f->bitsPerSample;
  format.format_tag = 0;
  format.total_frames = f->totalPCMFrameCount;
  return format;
}

/* True when the frame the decoder holds can be read from: what the library's frame decode
   leaves behind (block size within the stream's maximum, no more samples left than the block
   has, channel c's samples at block size x c in the decode buffer), or no frame at all. A
   frame that failed to decode, or whose header a failed read overwrote, breaks this; the
   library's seek and read would still serve samples from it, through null or stale pointers.
   Such a frame is forgotten, so the seek goes the long way and the read decodes afresh. */
static void forget_unsound_frame(ma_dr_flac* flac) {
  ma_dr_flac_frame* frame = &flac->currentFLACFrame;
  const ma_uint32 block = frame->header.blockSizeInPCMFrames;
  ma_uint32 channels;
  ma_uint32 c;
  int sound = block <= flac->maxBlockSizeInPCMFrames && frame->pcmFramesRemaining <= block;
  if (block == 0 && frame->pcmFramesRemaining == 0) return;
  channels = ma_dr_flac__get_channel_count_from_channel_assignment(frame->header.channelAssignment);
  sound = sound && channels == flac->channels && channels <= 8;
  for (c = 0; sound && c < channels; ++c) {
    sound = frame->subframes[c].pSamplesS32 == flac->pDecodedSamples + (size_t)block * c;
  }
  if (sound) return;
  frame->header.blockSizeInPCMFrames = 0;
  frame->pcmFramesRemaining = 0;
}

typedef struct flac_call {
  ma_dr_flac* flac;
  uint64_t frames;
  float* out;
  uint64_t result;
} flac_call;

static void flac_seek_body(void* context) {
  flac_call* call = (flac_call*)context;
  call->result = ma_dr_flac_seek_to_pcm_frame(call->flac, call->frames);
}

/* A valid stream's samples fit its bits per sample, so their floats lie in [-1, 1]. The library
   does not bound what a damaged frame's predictor and residuals add up to (the fuzzer found
   frames decoding to hundreds of times full scale): such samples are held at full scale. */
static void clamp_to_full_scale(float* samples, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    if (samples[i] > 1.0f) samples[i] = 1.0f;
    if (samples[i] < -1.0f) samples[i] = -1.0f;
  }
}

/* A read that stops short stopped at a frame that would not decode: the decoder still holds
   that frame, and the library would serve a later seek near it from its samples. */
static void flac_read_body(void* context) {
  flac_call* call = (flac_call*)context;
  call->result = ma_dr_flac_read_pcm_frames_f32(call->flac, call->frames, call->out);
  if (call->out != NULL) clamp_to_full_scale(call->out, call->result * call->flac->channels);
  if (call->result < call->frames) {
    call->flac->currentFLACFrame.header.blockSizeInPCMFrames = 0;
    call->flac->currentFLACFrame.pcmFramesRemaining = 0;
  }
}

static uint64_t run_flac(wispen_drflac* handle, void (*body)(void*), uint64_t frames, float* out) {
  flac_call call;
  call.flac = handle->flac;
  call.frames = frames;
  call.out = out;
  call.result = 0;
  if (handle->broken) return 0;
  forget_unsound_frame(handle->flac);
  wispen_flac_read = handle->read;
  wispen_flac_seek = handle->seek;
  wispen_flac_budget = handle->budget;
  if (!run_guarded(body, &call)) handle->broken = 1;
  return handle->broken ? 0 : call.result;
}

int wispen_drflac_seek(wispen_drflac* flac, uint64_t frame) {
  return run_flac(flac, flac_seek_body, frame, NULL) != 0;
}

uint64_t wispen_drflac_read_f32(wispen_drflac* flac, uint64_t frames, float* out) {
  return run_flac(flac, flac_read_body, frames, out);
}

uint64_t wispen_drflac_read_f32_aligned(wispen_drflac* handle, uint64_t frames, float* out,
                                        int* aligned) {
  ma_dr_flac* flac = handle->flac;
  const uint32_t channels = flac->channels;
  uint64_t done = 0;
  *aligned = flac_position_aligned(flac);
  while (*aligned && done < frames) {
    ma_uint32 left;
    forget_unsound_frame(flac);
    left = flac->currentFLACFrame.pcmFramesRemaining;
    if (left == 0) {
      /* The next frame: one sample of it, then its place is checked. */
      if (run_flac(handle, flac_read_body, 1, out + done * channels) == 0) break;
      if (!flac_position_aligned(flac)) {
        *aligned = 0;
        break;
      }
      done += 1;
    } else {
      const uint64_t want = frames - done < left ? frames - done : left;
      const uint64_t got = run_flac(handle, flac_read_body, want, out + done * channels);
      done += got;
      if (got < want) break;
    }
  }
  return done;
}

/* The writer: dr_wav's own seek callback speaks in relative or absolute int offsets; ours
   takes absolute byte offsets, so the position is tracked here. */
struct wispen_drwav_writer {
  ma_dr_wav wav;
  wispen_drwav_write_bytes write;
  wispen_drwav_seek_bytes seek;
  void* user;
  ma_uint64 position;
};

static size_t writer_on_write(void* user, const void* data, size_t bytes) {
  wispen_drwav_writer* writer = (wispen_drwav_writer*)user;
  size_t written = writer->write(writer->user, data, bytes);
  writer->position += written;
  return written;
}

static ma_bool32 writer_on_seek(void* user, int offset, ma_dr_wav_seek_origin origin) {
  wispen_drwav_writer* writer = (wispen_drwav_writer*)user;
  ma_int64 target = origin == ma_dr_wav_seek_origin_start ? (ma_int64)offset
                                                          : (ma_int64)writer->position + offset;
  if (target < 0 || !writer->seek(writer->user, (ma_uint64)target)) return MA_FALSE;
  writer->position = (ma_uint64)target;
  return MA_TRUE;
}

wispen_drwav_writer* wispen_drwav_writer_open(uint32_t format_tag, uint32_t channels,
                                              uint32_t sample_rate, uint32_t bits_per_sample,
                                              wispen_drwav_write_bytes write,
                                              wispen_drwav_seek_bytes seek, void* user) {
  wispen_drwav_writer* writer = (wispen_drwav_writer*)calloc(1, sizeof(wispen_drwav_writer));
  if (writer == NULL) return NULL;
  writer->write = write;
  writer->seek = seek;
  writer->user = user;
  ma_dr_wav_data_format format;
  format.container = ma_dr_wav_container_riff;
  format.format = format_tag;
  format.channels = channels;
  format.sampleRate = sample_rate;
  format.bitsPerSample = bits_per_sample;
  if (!ma_dr_wav_init_write(&writer->wav, &format, writer_on_write, writer_on_seek, writer, NULL)) {
    free(writer);
    return NULL;
  }
  return writer;
}

uint64_t wispen_drwav_writer_write(wispen_drwav_writer* writer, uint64_t frames, const void* data) {
  return ma_dr_wav_write_pcm_frames(&writer->wav, frames, data);
}

void wispen_drwav_writer_close(wispen_drwav_writer* writer) {
  if (writer == NULL) return;
  ma_dr_wav_uninit(&writer->wav);
  free(writer);
}

/* ---- dr_mp3 ---- */

/* Where the serial decode meets each MP3 frame: the byte it decodes from (junk before the
   frame included) and the PCM frames it has produced before. */
typedef struct wispen_mp3_mark {
  size_t byte;
  ma_uint64 pcm;
} wispen_mp3_mark;

/* This file's own build of dr_mp3: 16-bit output. */
static const wispen_mp3_ops mp3_s16_ops = {
    ma_dr_mp3_init_memory,         ma_dr_mp3_uninit,
    ma_dr_mp3_get_pcm_frame_count, ma_dr_mp3_seek_to_start_of_stream,
    ma_dr_mp3_seek_to_pcm_frame,   ma_dr_mp3_read_pcm_frames_f32,
    ma_dr_mp3_read_pcm_frames_s16, ma_dr_mp3dec_init,
    ma_dr_mp3dec_decode_frame,     sizeof(ma_dr_mp3),
};

struct wispen_drmp3 {
  ma_dr_mp3 mp3;
  const wispen_mp3_ops* ops; /* the build that decodes this stream */
  int broken;
  wispen_mp3_mark* marks; /* null until wispen_drmp3_index_frames */
  size_t mark_count;
};

typedef struct mp3_call {
  wispen_drmp3* handle;
  const void* data;
  size_t size;
  uint64_t frames;
  void* out;
  int as_s16;
  uint64_t result;
} mp3_call;

static void mp3_open_body(void* context) {
  mp3_call* call = (mp3_call*)context;
  call->result = call->handle->ops->init_memory(&call->handle->mp3, call->data, call->size, NULL);
}

static void mp3_close_body(void* context) {
  wispen_drmp3* handle = (wispen_drmp3*)context;
  handle->ops->uninit(&handle->mp3);
}

static wispen_drmp3* open_mp3(const void* data, size_t size, const wispen_mp3_ops* ops) {
  mp3_call call;
  wispen_drmp3* handle;
  if (ops->struct_size != sizeof(ma_dr_mp3)) return NULL;
  handle = (wispen_drmp3*)calloc(1, sizeof *handle);
  if (handle == NULL) return NULL;
  handle->ops = ops;
  memset(&call, 0, sizeof call);
  call.handle = handle;
  call.data = data;
  call.size = size;
  if (run_guarded(mp3_open_body, &call) && call.result) {
    if (handle->mp3.channels != 0 && handle->mp3.sampleRate != 0) return handle;
    run_guarded(mp3_close_body, handle);
  }
  free(handle);
  return NULL;
}

wispen_drmp3* wispen_drmp3_open_memory(const void* data, size_t size) {
  return open_mp3(data, size, &wispen_mp3_f32_ops);
}

wispen_drmp3* wispen_drmp3_open_memory_s16(const void* data, size_t size) {
  return open_mp3(data, size, &mp3_s16_ops);
}

void wispen_drmp3_close(wispen_drmp3* mp3) {
  if (mp3 == NULL) return;
  run_guarded(mp3_close_body, mp3);
  free(mp3->marks);
  free(mp3);
}

wispen_dr_format wispen_drmp3_format(const wispen_drmp3* mp3) {
  wispen_dr_format format;
  format.channels = mp3->mp3.channels;
  format.sample_rate = mp3->mp3.sampleRate;
  format.bits_per_sample = mp3->ops == &mp3_s16_ops ? 16 : 32;
  format.format_tag = 0;
  format.total_frames = 0;
  return format;
}

static void mp3_count_body(void* context) {
  mp3_call* call = (mp3_call*)context;
  call->result = call->handle->ops->frame_count(&call->handle->mp3);
}

/* The serial decode's walk over the image without synthesis (as the library's own frame
   count makes it), recording a mark before every frame call. */
static void mp3_index_body(void* context) {
  mp3_call* call = (mp3_call*)context;
  wispen_drmp3* handle = call->handle;
  const ma_uint8* data = handle->mp3.memory.pData;
  const size_t size = handle->mp3.memory.dataSize;
  ma_dr_mp3dec decoder;
  size_t capacity = 0;
  size_t pos = 0;
  ma_uint64 pcm = 0;
  handle->ops->decoder_init(&decoder);
  free(handle->marks);
  handle->marks = NULL;
  handle->mark_count = 0;
  while (pos < size) {
    ma_dr_mp3dec_frame_info info;
    int got;
    if (handle->mark_count == capacity) {
      size_t grown = capacity == 0 ? 1024 : capacity * 2;
      wispen_mp3_mark* marks = (wispen_mp3_mark*)realloc(handle->marks, grown * sizeof *marks);
      if (marks == NULL) {
        free(handle->marks);
        handle->marks = NULL;
        handle->mark_count = 0;
        call->result = 0;
        return;
      }
      handle->marks = marks;
      capacity = grown;
    }
    handle->marks[handle->mark_count].byte = pos;
    handle->marks[handle->mark_count].pcm = pcm;
    ++handle->mark_count;
    got = handle->ops->decode_frame(&decoder, data + pos, (int)(size - pos), NULL, &info);
    if (got <= 0 && info.frame_bytes <= 0) break;
    pos += (size_t)info.frame_bytes;
    if (got > 0) pcm += (ma_uint64)got;
  }
  call->result = pcm;
}

/* Bytes of MP3 data a seek decodes before its target frame: the bit reservoir (at most 511
   bytes) is then refilled with the bytes the serial decode holds, and the frame before the
   target is synthesised in full, which leaves the filter bank's overlap and history as the
   serial decode has them; from there every sample is the serial decode's. */
#define WISPEN_MP3_WARMUP_BYTES 4096
#define WISPEN_MP3_WARMUP_FRAMES 4

/* Index of the last mark at or before PCM frame `frame`. */
static size_t mp3_mark_before(const wispen_drmp3* handle, ma_uint64 frame) {
  size_t low = 0;
  size_t high = handle->mark_count;
  while (high - low > 1) {
    const size_t middle = low + (high - low) / 2;
    if (handle->marks[middle].pcm <= frame) {
      low = middle;
    } else {
      high = middle;
    }
  }
  return low;
}

static void mp3_seek_body(void* context) {
  mp3_call* call = (mp3_call*)context;
  wispen_drmp3* handle = call->handle;
  ma_dr_mp3* mp3 = &handle->mp3;
  size_t target;
  size_t start;
  const ma_uint64 near = (ma_uint64)WISPEN_MP3_WARMUP_FRAMES * 1152;
  /* Without marks, or a short way forwards, the library decodes up to the frame itself. */
  if (handle->marks == NULL || call->frames < near ||
      (call->frames >= mp3->currentPCMFrame && call->frames - mp3->currentPCMFrame < near)) {
    call->result = handle->ops->seek(mp3, call->frames);
    return;
  }
  target = mp3_mark_before(handle, call->frames);
  start = target;
  while (start > 0 &&
         (target - start < WISPEN_MP3_WARMUP_FRAMES ||
          handle->marks[target].byte - handle->marks[start].byte < WISPEN_MP3_WARMUP_BYTES)) {
    --start;
  }
  handle->ops->decoder_init(&mp3->decoder);
  mp3->memory.currentReadPos = handle->marks[start].byte;
  while (mp3->memory.currentReadPos < handle->marks[target].byte) {
    ma_dr_mp3dec_frame_info info;
    const size_t pos = mp3->memory.currentReadPos;
    const int got =
        handle->ops->decode_frame(&mp3->decoder, mp3->memory.pData + pos,
                                  (int)(mp3->memory.dataSize - pos), mp3->pcmFrames, &info);
    (void)got;
    if (info.frame_bytes <= 0) {
      call->result = 0;
      return;
    }
    mp3->memory.currentReadPos += (size_t)info.frame_bytes;
  }
  if (mp3->memory.currentReadPos != handle->marks[target].byte) {
    /* The walk found other frames than the serial decode did: decode from the start. */
    call->result = handle->ops->seek_to_start(mp3) && handle->ops->seek(mp3, call->frames);
    return;
  }
  mp3->streamCursor = mp3->memory.currentReadPos;
  mp3->pcmFramesConsumedInMP3Frame = 0;
  mp3->pcmFramesRemainingInMP3Frame = 0;
  mp3->currentPCMFrame = handle->marks[target].pcm;
  mp3->atEnd = MA_FALSE;
  call->result = handle->ops->seek(mp3, call->frames);
}

static void mp3_read_body(void* context) {
  mp3_call* call = (mp3_call*)context;
  wispen_drmp3* handle = call->handle;
  call->result = call->as_s16
                     ? handle->ops->read_s16(&handle->mp3, call->frames, (ma_int16*)call->out)
                     : handle->ops->read_f32(&handle->mp3, call->frames, (float*)call->out);
}

static uint64_t run_mp3(wispen_drmp3* handle, void (*body)(void*), uint64_t frames, void* out,
                        int as_s16) {
  mp3_call call;
  memset(&call, 0, sizeof call);
  call.handle = handle;
  call.frames = frames;
  call.out = out;
  call.as_s16 = as_s16;
  if (handle->broken) return 0;
  if (!run_guarded(body, &call)) handle->broken = 1;
  return handle->broken ? 0 : call.result;
}

uint64_t wispen_drmp3_frame_count(wispen_drmp3* mp3) {
  return run_mp3(mp3, mp3_count_body, 0, NULL, 0);
}

uint64_t wispen_drmp3_index_frames(wispen_drmp3* mp3) {
  const uint64_t total = run_mp3(mp3, mp3_index_body, 0, NULL, 0);
  if (mp3->broken) {
    free(mp3->marks);
    mp3->marks = NULL;
    mp3->mark_count = 0;
  }
  return total;
}

int wispen_drmp3_seek(wispen_drmp3* mp3, uint64_t frame) {
  return run_mp3(mp3, mp3_seek_body, frame, NULL, 0) != 0;
}

uint64_t wispen_drmp3_read_f32(wispen_drmp3* mp3, uint64_t frames, float* out) {
  return run_mp3(mp3, mp3_read_body, frames, out, 0);
}

uint64_t wispen_drmp3_read_s16(wispen_drmp3* mp3, uint64_t frames, int16_t* out) {
  return run_mp3(mp3, mp3_read_body, frames, out, 1);
}
