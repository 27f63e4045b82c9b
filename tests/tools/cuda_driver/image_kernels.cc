/*
 * Reads kernel names out of a module image without running it and wraps them in modules whose
 * launches succeed and do nothing. The first four bytes decide the path: an ELF image is listed
 * from its section names, anything else is scanned as PTX text. Both paths fill one ImageListing,
 * which the listing executor turns into a module or a result code. A second executor refuses
 * images until the driver state allows listing, then delegates to the first.
 */
#include "image_kernels.h"

#include <elf.h>

#include <cctype>
#include <cstring>
#include <string_view>

#include "standin_state.h"

namespace wispen::cuda_standin {
namespace {

bool is_identifier_char(char c) {
  // The cast matters because isalnum is undefined for negative char values, and PTX identifiers
  // may contain '$'.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

ImageListing list_cubin(const unsigned char* bytes) {
  ImageListing out;
  out.cubin = true;
  Elf64_Ehdr header;
  // Headers are copied out with memcpy because the image pointer need not be aligned for ELF
  // structs.
  std::memcpy(&header, bytes, sizeof header);
  // section() steps by sizeof(Elf64_Shdr), so any other entry size is refused, as is a name table
  // index outside the section table.
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shnum == 0 || header.e_shstrndx >= header.e_shnum) {
    out.error = kInvalidImage;
    return out;
  }
  auto section = [&](unsigned index) {
    Elf64_Shdr s;
    std::memcpy(&s, bytes + header.e_shoff + index * sizeof(Elf64_Shdr), sizeof s);
    return s;
  };
  const Elf64_Shdr names = section(header.e_shstrndx);
  const char* strings = reinterpret_cast<const char*>(bytes + names.sh_offset);
  constexpr std::string_view kTextPrefix = ".text.";
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr s = section(i);
    if (s.sh_name >= names.sh_size) continue;
    std::string_view name(strings + s.sh_name);
    // ".text.wispen_k" yields "wispen_k"; a plain ".text" section does not match.
    if (name.substr(0, kTextPrefix.size()) == kTextPrefix) {
      out.kernels.emplace_back(name.substr(kTextPrefix.size()));
    }
  }
  return out;
}

ImageListing list_ptx(std::string_view text) {
  ImageListing out;
  if (text.find(".version") == std::string_view::npos) {
    out.error = kInvalidImage;
    return out;
  }
  if (std::size_t at = text.find(".target sm_"); at != std::string_view::npos) {
    // 11 is the length of ".target sm_", so ".target sm_86" gives 8, then 86.
    for (std::size_t i = at + 11;
         i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
      out.ptx_target = out.ptx_target * 10 + (text[i] - '0');
    }
  }
  for (std::size_t at = text.find(".entry"); at != std::string_view::npos;
       at = text.find(".entry", at + 6)) {
    std::size_t i = at + 6;
    // Requiring a space after ".entry" skips longer words that merely start with it.
    if (i >= text.size() || !std::isspace(static_cast<unsigned char>(text[i]))) continue;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // The name ends at the first non-identifier character, so ".entry foo(" lists "foo".
    std::size_t end = i;
    while (end < text.size() && is_identifier_char(text[end])) ++end;
    if (end > i) out.kernels.emplace_back(text.substr(i, end - i));
  }
  return out;
}

}  // namespace

ImageListing list_image_kernels(const void* image) {
  const auto* bytes = static_cast<const unsigned char*>(image);
  if (std::memcmp(bytes, ELFMAG, SELFMAG) == 0) return list_cubin(bytes);
  return list_ptx(reinterpret_cast<const char*>(bytes));
}

namespace {

// parameter_sizes() keeps its empty default, so cuLaunchKernel passes the caller's argument
// pointers through uncopied.
class ListingModule final : public LoadedModule {
 public:
  explicit ListingModule(std::vector<std::string> names) : names_(std::move(names)) {}
  std::vector<std::string> kernel_names() const override { return names_; }
  cuda_dl::result_t launch(const KernelLaunch&) override { return 0; }

 private:
  std::vector<std::string> names_;
};

class ListingExecutor final : public ModuleExecutor {
 public:
  std::unique_ptr<LoadedModule> load(const void* image, int device,
                                     cuda_dl::result_t* result) override {
    ImageListing listing = list_image_kernels(image);
    // PTX for a newer architecture than the device is refused; a missing target counts as 0 and
    // passes. Cubins skip this check.
    if (listing.error == 0 && !listing.cubin &&
        listing.ptx_target > device_compute_capability(device)) {
      listing.error = kNoBinaryForDevice;
    }
    if (listing.error != 0) {
      *result = listing.error;
      return nullptr;
    }
    return std::make_unique<ListingModule>(std::move(listing.kernels));
  }
};

class ForeignImageExecutor final : public ModuleExecutor {
 public:
  std::unique_ptr<LoadedModule> load(const void* image, int device,
                                     cuda_dl::result_t* result) override {
    // The flag is read at each load, so changing it leaves modules already loaded as they are.
    if (!state().list_foreign_images) {
      *result = kInvalidImage;
      return nullptr;
    }
    return listing_.load(image, device, result);
  }

 private:
  ListingExecutor listing_;
};

}  // namespace

std::unique_ptr<ModuleExecutor> make_listing_executor() {
  return std::make_unique<ListingExecutor>();
}

std::unique_ptr<ModuleExecutor> make_foreign_image_executor() {
  return std::make_unique<ForeignImageExecutor>();
}

}  // namespace wispen::cuda_standin
