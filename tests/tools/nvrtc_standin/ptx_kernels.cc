// Reading the kernel table out of PTX text (see ptx_kernels.h). Only the declarations are read:
//   .visible .entry name(.param .u64 name_param_0, .param .align 8 .b8 name_param_1[16])
//   .maxntid 256, 1, 1
//   .minnctapersm 2
//   { ... .shared .align 4 .b8 _ZZ4nameE4tile[4096]; ... }
// Shared arrays declared at module level (outside every entry) count for every kernel.
#include "ptx_kernels.h"

#include <regex>

namespace wispen::nvrtc_standin {
namespace {

// Turns PTX text into a list of kernel entries by pattern matching, without a real parser.
// kernels_of_ptx walks the .entry matches in text order and cuts out three stretches for each: the
// parameter list, the directives before the body, and the body up to its matching brace. Type
// names become byte counts through type_bytes, and shared_bytes sums the array declarations in a
// stretch of text. What lies between the bodies is gathered as module-level text, and its shared
// memory is added to each kernel at the end.
std::uint32_t type_bytes(const std::string& type) {
  const char width = type.empty() ? '0' : type.back();
  if (type.size() >= 2 && type.compare(type.size() - 2, 2, "64") == 0) return 8;
  if (type.size() >= 2 && type.compare(type.size() - 2, 2, "32") == 0) return 4;
  if (type.size() >= 2 && type.compare(type.size() - 2, 2, "16") == 0) return 2;
  return width == '8' ? 1 : 0;
}

// Sums element size times length over the array declarations; alignment padding is not counted.
// `.shared .align 4 .b8 _ZZ4nameE4tile[4096]` gives 1 * 4096 = 4096.
std::uint32_t shared_bytes(const std::string& text) {
  static const std::regex shared(
      R"(\.shared\s+(?:\.align\s+\d+\s+)?\.(\w+)\s+[\w$]+\s*\[\s*(\d+)\s*\])");
  std::uint32_t total = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), shared), end; it != end; ++it)
    total += type_bytes((*it)[1]) * static_cast<std::uint32_t>(std::stoul((*it)[2]));
  return total;
}

}  // namespace

std::vector<kernel_exec::KernelEntry> kernels_of_ptx(const std::string& ptx) {
  static const std::regex entry(R"(\.entry\s+([\w$]+)\s*\()");
  // Group 1 is the type and group 2 the array length, if there is one. The optional parts in
  // between skip pointer attributes such as `.ptr .global .align 4`.
  static const std::regex param(
      R"(\.param\s+(?:\.align\s+\d+\s+)?\.(\w+)(?:\s+\.ptr)?(?:\s+\.\w+)*(?:\s+\.align\s+\d+)?\s+[\w$]+\s*(?:\[\s*(\d+)\s*\])?)");
  static const std::regex maxntid(R"(\.maxntid\s+(\d+)(?:\s*,\s*(\d+))?(?:\s*,\s*(\d+))?)");
  static const std::regex minblocks(R"(\.minnctapersm\s+(\d+))");
  std::vector<kernel_exec::KernelEntry> kernels;
  std::string module_level;
  std::size_t at = 0;
  for (std::sregex_iterator it(ptx.begin(), ptx.end(), entry), end; it != end; ++it) {
    // position() counts from the start of the whole text, not from the previous match, so it can
    // index ptx directly.
    const std::size_t start = static_cast<std::size_t>(it->position());
    module_level += ptx.substr(at, start - at);
    kernel_exec::KernelEntry k;
    k.name = (*it)[1];
    const std::size_t params_end = ptx.find(')', start);
    const std::size_t body = ptx.find('{', params_end);
    if (params_end == std::string::npos || body == std::string::npos) break;
    const std::string params = ptx.substr(start + it->length(), params_end - start - it->length());
    for (std::sregex_iterator p(params.begin(), params.end(), param); p != end; ++p) {
      std::uint32_t n = type_bytes((*p)[1]);
      // A plain `.u64` gives 8; `.align 8 .b8 name_param_1[16]` gives 1 * 16 = 16.
      if ((*p)[2].matched) n *= static_cast<std::uint32_t>(std::stoul((*p)[2]));
      k.param_sizes.push_back(n);
    }
    const std::string directives = ptx.substr(params_end, body - params_end);
    std::smatch m;
    if (std::regex_search(directives, m, maxntid)) {
      k.max_threads = static_cast<std::uint32_t>(std::stoul(m[1]));
      // The second and third dimensions are optional and multiply the first: `256, 1, 1` gives
      // 256.
      for (int i = 2; i <= 3; ++i)
        if (m[i].matched) k.max_threads *= static_cast<std::uint32_t>(std::stoul(m[i]));
    }
    if (std::regex_search(directives, m, minblocks))
      k.min_blocks = static_cast<std::uint32_t>(std::stoul(m[1]));
    // Bodies contain nested blocks, so the first '}' need not end the kernel. The scan starts on
    // the opening brace, and depth returns to 0 at its partner; if there is none, close ends at
    // ptx.size().
    int depth = 0;
    std::size_t close = body;
    for (; close < ptx.size(); ++close) {
      if (ptx[close] == '{') ++depth;
      if (ptx[close] == '}' && --depth == 0) break;
    }
    k.static_shared_bytes = shared_bytes(ptx.substr(body, close - body));
    kernels.push_back(std::move(k));
    at = close < ptx.size() ? close + 1 : ptx.size();
  }
  module_level += ptx.substr(std::min(at, ptx.size()));
  // `.extern .shared` (dynamic shared memory) has no size and does not match.
  const std::uint32_t common = shared_bytes(module_level);
  // Added only after the whole text has been read, since a module-level array may be declared
  // after the kernels.
  for (auto& k : kernels) k.static_shared_bytes += common;
  return kernels;
}

}  // namespace wispen::nvrtc_standin
