// The dr_wav, dr_flac and dr_mp3 decoders as shipped inside miniaudio. miniaudio declares their
// ma_dr_-prefixed functions only inside its implementation, so dr_libs.c (the file that
// compiles that implementation, with devices, the engine and everything else not needed left
// out by the options in CMakeLists.txt; dr_mp3_f32.c adds a float-output build of dr_mp3)
// exposes the calls used here as this small C interface.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Header fields of an opened stream. format_tag is dr_wav's translated format tag (1 integer
// PCM, 3 IEEE float, ...); FLAC streams report 0 there, and total_frames 0 when unknown.
typedef struct wispen_dr_format {
  uint32_t channels;
  uint32_t sample_rate;
  uint32_t bits_per_sample;
  uint32_t format_tag;
  uint64_t total_frames;
} wispen_dr_format;

enum { WISPEN_DR_FORMAT_PCM = 1 };

typedef struct wispen_drwav wispen_drwav;

// dr_wav opened on an image in memory (ma_dr_wav_init_memory) or a file (ma_dr_wav_init_file);
// null on failure. The image must outlive the decoder. The frame count is at most what the
// bytes after the data start can hold, and an MS-ADPCM stream ends before its first block
// whose predictor index is out of range.
wispen_drwav* wispen_drwav_open_memory(const void* data, size_t size);
wispen_drwav* wispen_drwav_open_file(const char* path);
// ma_dr_wav_uninit and free; null is ignored.
void wispen_drwav_close(wispen_drwav* wav);
wispen_dr_format wispen_drwav_format(const wispen_drwav* wav);
// ma_dr_wav_seek_to_pcm_frame; nonzero on success.
int wispen_drwav_seek(wispen_drwav* wav, uint64_t frame);
// Nonzero when an ADPCM block header is out of range or the blocks cannot be located; such a
// stream reads correctly only from its start, never split by seeks.
int wispen_drwav_blocks_damaged(const wispen_drwav* wav);
// ma_dr_wav_read_pcm_frames_f32 / _s16 repeated until `frames` are read or a read gives none:
// frames read. IEEE float samples become int16 as dr_wav converts them, NaN giving -32768.
uint64_t wispen_drwav_read_f32(wispen_drwav* wav, uint64_t frames, float* out);
uint64_t wispen_drwav_read_s16(wispen_drwav* wav, uint64_t frames, int16_t* out);
// Nonzero when wav was opened on a memory image holding 16-bit integer PCM in the host's byte
// order, that is, when ma_dr_wav_read_pcm_frames_s16 would only copy bytes out of the image.
int wispen_drwav_can_take_s16(const wispen_drwav* wav);
// For such a decoder, ma_dr_wav_read_pcm_frames_s16 of up to `frames` frames without the copy:
// the decoder advances as that read would, and *bytes is set to where the frames lie in the
// image (2 bytes per sample, not necessarily 2-byte aligned). Returns the frames taken.
uint64_t wispen_drwav_take_s16(wispen_drwav* wav, uint64_t frames, const unsigned char** bytes);

// dr_wav's writer (ma_dr_wav_init_write with no metadata) over caller-supplied byte callbacks:
// `write` returns the bytes it took, `seek` moves to an absolute byte offset (nonzero on
// success). The writer is seekable: the chunk sizes are written when it closes.
typedef size_t (*wispen_drwav_write_bytes)(void* user, const void* data, size_t bytes);
typedef int (*wispen_drwav_seek_bytes)(void* user, uint64_t offset);
typedef struct wispen_drwav_writer wispen_drwav_writer;
// RIFF/WAVE with format tag 1 (integer PCM) or 3 (IEEE float); null on failure.
wispen_drwav_writer* wispen_drwav_writer_open(uint32_t format_tag, uint32_t channels,
                                              uint32_t sample_rate, uint32_t bits_per_sample,
                                              wispen_drwav_write_bytes write,
                                              wispen_drwav_seek_bytes seek, void* user);
// ma_dr_wav_write_pcm_frames: frames written.
uint64_t wispen_drwav_writer_write(wispen_drwav_writer* writer, uint64_t frames, const void* data);
// ma_dr_wav_uninit (writes the final sizes) and free; null is ignored.
void wispen_drwav_writer_close(wispen_drwav_writer* writer);

typedef struct wispen_drflac wispen_drflac;

// dr_flac opened on an image in memory (ma_dr_flac_open_memory) or a file (ma_dr_flac_open_file).
// When the stream info gives sample rate 0, the first decodable frame's header gives it (0
// still when that has none either).
wispen_drflac* wispen_drflac_open_memory(const void* data, size_t size);
wispen_drflac* wispen_drflac_open_file(const char* path);
// ma_dr_flac_close; null is ignored.
void wispen_drflac_close(wispen_drflac* flac);
wispen_dr_format wispen_drflac_format(const wispen_drflac* flac);
// ma_dr_flac_seek_to_pcm_frame; nonzero on success.
int wispen_drflac_seek(wispen_drflac* flac, uint64_t frame);
// ma_dr_flac_read_pcm_frames_f32: frames read.
uint64_t wispen_drflac_read_f32(wispen_drflac* flac, uint64_t frames, float* out);
// The same read, which also checks that every FLAC frame it starts lies where the stream's
// running position says (its header's first sample): *aligned is set to 0, and the frames
// before that frame are returned, when one does not (a frame the reader dropped, or a seek
// that landed elsewhere). A split decode is the serial one only while this holds.
uint64_t wispen_drflac_read_f32_aligned(wispen_drflac* flac, uint64_t frames, float* out,
                                        int* aligned);

typedef struct wispen_drmp3 wispen_drmp3;

// dr_mp3 opened on an image in memory (ma_dr_mp3_init_memory); null on failure or when the
// first frame gives no channels or rate. The image must outlive the decoder. The float decoder
// (open_memory) keeps every sample's full precision and range, peaks above full scale
// included; the 16-bit one (open_memory_s16) rounds and clips each sample to 16 bits in its
// synthesis, which its int16 reads return as they are (its float reads are those / 32768).
// The float decoder's int16 reads clip to [-1, 1] and truncate x * 32767. Both decode the
// same frames, so counts, seeks and positions agree.
wispen_drmp3* wispen_drmp3_open_memory(const void* data, size_t size);
wispen_drmp3* wispen_drmp3_open_memory_s16(const void* data, size_t size);
// ma_dr_mp3_uninit and free; null is ignored.
void wispen_drmp3_close(wispen_drmp3* mp3);
// Channels and rate of the first frame, bits_per_sample 32 for the float decoder and 16 for
// the 16-bit one; total_frames is 0 (see wispen_drmp3_frame_count).
wispen_dr_format wispen_drmp3_format(const wispen_drmp3* mp3);
// ma_dr_mp3_get_pcm_frame_count: the frames of every frame in the image (a scan of the frame
// headers); the decoder is back at frame 0 afterwards.
uint64_t wispen_drmp3_frame_count(wispen_drmp3* mp3);
// Walks the frames as the serial decode meets them (a scan of the frame headers, like
// wispen_drmp3_frame_count, whose count it returns) and keeps where each one starts, so that
// later seeks start decoding a few frames before their target instead of at the stream's start,
// with the same samples as the serial decode. The decoder's position is unchanged.
uint64_t wispen_drmp3_index_frames(wispen_drmp3* mp3);
// ma_dr_mp3_seek_to_pcm_frame (after wispen_drmp3_index_frames: from the nearest frame that
// leaves room to refill the bit reservoir); nonzero on success.
int wispen_drmp3_seek(wispen_drmp3* mp3, uint64_t frame);
// ma_dr_mp3_read_pcm_frames_f32 / _s16: frames read.
uint64_t wispen_drmp3_read_f32(wispen_drmp3* mp3, uint64_t frames, float* out);
uint64_t wispen_drmp3_read_s16(wispen_drmp3* mp3, uint64_t frames, int16_t* out);

#ifdef __cplusplus
}
#endif
