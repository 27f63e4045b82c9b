// The kernel image: what the stand-in runtime compilers return in place of PTX, a cubin or a code
// object, and what the executor loads. It carries the program itself (source, options, in-memory
// headers) and the kernel table that the device compiler's output gave (names as the module
// exports them, launch bounds, parameter sizes, static shared memory), so that the executor can
// compile the program for the host and check every launch as a GPU would.
//
// Layout (little-endian; a string is a u32 byte count and the bytes, a list a u32 count and the
// items):
//   offset  0  8 bytes  magic "WKXIMAGE"
//   offset  8  u32      format version (1)
//   offset 12  u32      dialect (1 CUDA, 2 HIP)
//   offset 16  u64      total image size in bytes, header included
//   offset 24  u64      FNV-1a (64-bit, standard basis) of the bytes from offset 32 to the end
//   offset 32  body:    program name; source; list of options; list of headers (include name,
//                       contents); list of kernels (name, u32 max threads per block or 0,
//                       u32 min blocks per multiprocessor or 0, u32 static shared bytes,
//                       list of u32 parameter sizes)
// The size in the header lets a loader that is handed only a pointer (cuModuleLoadData) find the
// end; the checksum rejects damaged files.
#ifndef WISPEN_TESTS_TOOLS_KERNEL_EXEC_IMAGE_FORMAT_H
#define WISPEN_TESTS_TOOLS_KERNEL_EXEC_IMAGE_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wispen::kernel_exec {

enum class Dialect : std::uint32_t { cuda = 1, hip = 2 };

// One kernel of the program, as the device compiler reported it.
struct KernelEntry {
  std::string name;                       // exported (lowered) name
  std::uint32_t max_threads = 0;          // launch bound; 0: none
  std::uint32_t min_blocks = 0;           // second launch-bounds value; 0: none
  std::uint32_t static_shared_bytes = 0;  // statically declared shared memory
  std::vector<std::uint32_t> param_sizes;
};

// A header handed to the runtime compiler in memory.
struct ProgramHeader {
  std::string include_name;
  std::string contents;
};

struct KernelImage {
  Dialect dialect = Dialect::cuda;
  std::string program_name;
  std::string source;
  std::vector<std::string> options;
  std::vector<ProgramHeader> headers;
  std::vector<KernelEntry> kernels;
};

inline constexpr std::size_t kImageHeaderBytes = 32;

// The encoded image.
std::vector<unsigned char> encode_image(const KernelImage& image);

// Whether `data` (at least 8 readable bytes) starts with the image magic.
bool has_image_magic(const void* data);

// Decodes an image handed over as a bare pointer (its size comes from its header); nullopt with
// a reason in `error` for anything that is not an intact image of this format version.
std::optional<KernelImage> decode_image(const void* data, std::string* error);

}  // namespace wispen::kernel_exec

#endif
