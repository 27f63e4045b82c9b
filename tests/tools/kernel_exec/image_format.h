// The kernel image: what the stand-in runtime compilers return in place of PTX, a cubin or a code
// object, and what the executor loads. It carries the program itself (source, options, in-memory
// headers) and the kernel table that the device compiler's output gave (names as the module
// exports them, launch bounds, parameter sizes, static shared memory), so that the executor can
// compile the program for the host and check every launch as a GPU would.
//
// The image is text with no NUL but its last byte, the shape of PTX, so that the CUDA binding's
// kernel cache keeps and reuses it as it does PTX. Layout:
//   WKXIMAGE <format version> <body bytes> <FNV-1a 64 of the body, 16 hex digits>\n
//   body, a sequence of lines; a text field is "<key> <byte count>\n<bytes>\n", a number
//   field "<key> <decimal> ...\n":
//     dialect (text "cuda" or "hip"), name, source,
//     options <count>, then that many "option" texts,
//     headers <count>, then per header the texts "include" and "contents",
//     kernels <count>, then per kernel the text "kernel" (its exported name) and the numbers
//     "launch <max threads per block or 0> <min blocks per multiprocessor or 0>
//     <static shared bytes>" and "params <count> <size> ..."
//   a single NUL
// The loader is handed only a pointer (cuModuleLoadData): the body size in the header says where
// the NUL must be, and the loader never reads past the first NUL, so a truncated image is
// refused without reading beyond its buffer; the checksum refuses damaged ones.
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

// The encoded image, its terminating NUL included; nullopt with a reason in `error` when a text
// of the image holds a NUL (the encoding could not carry it).
std::optional<std::vector<unsigned char>> encode_image(const KernelImage& image,
                                                       std::string* error);

// The start of the encoded image `data` holds: `data` itself when it is one, the image inside
// when it is one wrapped as a cubin (image_container.h), else null. `data` is NUL-terminated
// text or a whole ELF file.
const char* find_image(const void* data);

// Decodes an image handed over as a bare pointer (bare or wrapped, see find_image); nullopt with
// a reason in `error` for anything that is not an intact image of this format version.
std::optional<KernelImage> decode_image(const void* data, std::string* error);

}  // namespace wispen::kernel_exec

#endif
