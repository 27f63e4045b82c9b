// The kernel image's encoding: every field survives the round trip, bare and dressed as a cubin;
// the text holds no NUL but its last byte (what the CUDA binding's kernel cache requires of PTX);
// texts with a NUL are refused at encoding; and bodies that carry a valid checksum but break the
// layout are refused, never read past.
#include "kernel_exec/image_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel_exec/image_container.h"

namespace wispen::kernel_exec {
namespace {

// Builds kernel images, encodes them and checks what the decoder accepts and refuses. The valid
// path goes from a KernelImage through encode_image to bytes, optionally through
// wrap_in_container, and back through decode_image for a field-by-field comparison. The refusal
// tests start from something valid and break one thing, so that the error can be tied to that
// change. This first image supplies awkward but legal values: empty strings, quotes, a kernel
// without parameters and numbers at the 32-bit maximum. The NUL test also indexes into its
// options, headers and kernels, so shrinking those lists would break it.
KernelImage rich_image() {
  KernelImage image;
  image.dialect = Dialect::hip;
  image.program_name = "rich.hip";
  // Text that looks like the layout's own lines must be carried by its byte count.
  image.source = "params 3 4\nkernel 2\n\n// end\n";
  image.options = {"--offload-arch=gfx90a", "", "-DX=\"a b\""};
  image.headers = {{"a.h", "#define A 1\n"}, {"dir/b.h", ""}};
  image.kernels = {KernelEntry{"_Z3fooPf", 256, 2, 4096, {8, 4, 16}},
                   KernelEntry{"bar", 0, 0, 0, {}},
                   KernelEntry{"big", 4294967295u, 1, 65536, {4294967295u}}};
  return image;
}

// The sizes are asserted before the loops because the loops index b with a's length. A failed
// assertion only leaves this helper; the calling test carries on.
void expect_same(const KernelImage& a, const KernelImage& b) {
  EXPECT_EQ(a.dialect, b.dialect);
  EXPECT_EQ(a.program_name, b.program_name);
  EXPECT_EQ(a.source, b.source);
  EXPECT_EQ(a.options, b.options);
  ASSERT_EQ(a.headers.size(), b.headers.size());
  for (std::size_t i = 0; i < a.headers.size(); ++i) {
    EXPECT_EQ(a.headers[i].include_name, b.headers[i].include_name);
    EXPECT_EQ(a.headers[i].contents, b.headers[i].contents);
  }
  ASSERT_EQ(a.kernels.size(), b.kernels.size());
  for (std::size_t i = 0; i < a.kernels.size(); ++i) {
    EXPECT_EQ(a.kernels[i].name, b.kernels[i].name);
    EXPECT_EQ(a.kernels[i].max_threads, b.kernels[i].max_threads);
    EXPECT_EQ(a.kernels[i].min_blocks, b.kernels[i].min_blocks);
    EXPECT_EQ(a.kernels[i].static_shared_bytes, b.kernels[i].static_shared_bytes);
    EXPECT_EQ(a.kernels[i].param_sizes, b.kernels[i].param_sizes);
  }
}

// GoogleTest's ASSERT macros need a function returning void, so a failure is recorded with EXPECT
// and an empty vector is returned, which the caller has to check for.
std::vector<unsigned char> encoded(const KernelImage& image) {
  std::string error;
  auto bytes = encode_image(image, &error);
  EXPECT_TRUE(bytes) << error;
  return bytes.value_or(std::vector<unsigned char>{});
}

TEST(ImageFormat, EveryFieldSurvivesBareAndInItsContainer) {
  // The default-constructed image covers the other extreme, with empty lists and texts.
  for (const KernelImage& image : {rich_image(), KernelImage{}}) {
    const auto bytes = encoded(image);
    ASSERT_FALSE(bytes.empty());
    // memchr returns the first NUL, so equality with the last byte proves both that the text is
    // terminated and that nothing before the end is NUL.
    EXPECT_EQ(std::memchr(bytes.data(), '\0', bytes.size()), &bytes.back()) << "text like PTX";
    std::string error;
    auto back = decode_image(bytes.data(), &error);
    ASSERT_TRUE(back) << error;
    expect_same(image, *back);

    const auto elf = wrap_in_container(bytes);
    ASSERT_GE(elf.size(), 4u);
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // \x7f escape.
    EXPECT_EQ(std::memcmp(elf.data(),
                          "\x7f"
                          "ELF",
                          4),
              0);
    EXPECT_EQ(find_image(elf.data()), image_in_container(elf.data()));
    back = decode_image(elf.data(), &error);
    ASSERT_TRUE(back) << error;
    expect_same(image, *back);
    auto damaged = elf;
    // The position is computed as an offset since the damaged copy lives at another address. The
    // last byte of the image is its NUL, so size - 2 is the last byte of actual text, and flipping
    // a bit there must be caught by the checksum.
    const auto at = find_image(elf.data()) - reinterpret_cast<const char*>(elf.data());
    damaged[static_cast<std::size_t>(at) + bytes.size() - 2] ^= 0x20;  // the image's last line
    EXPECT_FALSE(decode_image(damaged.data(), &error));
    EXPECT_NE(error.find("checksum"), std::string::npos) << error;
  }
}

TEST(ImageFormat, TextsWithANulAreRefusedAtEncoding) {
  using namespace std::string_literals;
  // The s suffix keeps all three characters; building the string from a plain literal would stop
  // at the NUL and leave just "a".
  const std::string nul = "a\0b"s;
  // Each case names a field as the error message spells it and puts the bad text into that field.
  struct Case {
    const char* field;
    void (*put)(KernelImage&, const std::string&);
  } cases[] = {
      {"name", [](KernelImage& i, const std::string& t) { i.program_name = t; }},
      {"source", [](KernelImage& i, const std::string& t) { i.source = t; }},
      {"option", [](KernelImage& i, const std::string& t) { i.options[1] = t; }},
      {"include", [](KernelImage& i, const std::string& t) { i.headers[0].include_name = t; }},
      {"contents", [](KernelImage& i, const std::string& t) { i.headers[1].contents = t; }},
      {"kernel", [](KernelImage& i, const std::string& t) { i.kernels[2].name = t; }},
  };
  for (const Case& c : cases) {
    // A fresh image per case keeps the NUL in a single field, so the message must name that one.
    KernelImage image = rich_image();
    c.put(image, nul);
    std::string error;
    EXPECT_FALSE(encode_image(image, &error)) << c.field;
    EXPECT_NE(error.find("NUL"), std::string::npos) << error;
    EXPECT_NE(error.find(std::string("its ") + c.field + " text"), std::string::npos) << error;
  }
}

// An image around `body` with a correct header and checksum.
std::string sealed(const std::string& body) {
  // This is 64-bit FNV-1a: XOR the byte in, then multiply, with unsigned overflow wrapping modulo
  // 2^64. The order of the two steps matters. An empty body leaves the starting value unchanged.
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : body) h = (h ^ c) * 1099511628211ull;
  // Sixteen hex digits, zero-padded, plus the terminator.
  char sum[17];
  std::snprintf(sum, sizeof sum, "%016llx", static_cast<unsigned long long>(h));
  // The header gives the body's length in bytes and its checksum, so an empty body becomes
  // "WKXIMAGE 2 0 cbf29ce484222325" and a newline.
  return "WKXIMAGE 2 " + std::to_string(body.size()) + " " + sum + "\n" + body;
}

TEST(ImageFormat, SealedButBrokenBodiesAreRefused) {
  const std::string head = "dialect 4\ncuda\nname 1\nn\nsource 0\n\noptions 0\nheaders 0\n";
  const std::string kernel = "kernel 1\nk\nlaunch 0 0 0\n";
  std::string error;
  // Proves that the shared pieces decode when intact; otherwise the cases below could be refused
  // for an unrelated reason.
  ASSERT_TRUE(decode_image(sealed(head + "kernels 1\n" + kernel + "params 1 8\n").c_str(), &error))
      << error << " (the well-formed body the cases below break)";
  // The cases cover an unknown dialect, a text length beyond the end, a missing newline after a
  // counted text, lengths of 2^64 - 1 (which would wrap an offset) and of 21 digits (which
  // overflows 64 bits), truncation, trailing bytes, counts that disagree with what follows, values
  // of 2^32 where 32 bits are the limit, a negative number, missing fields and a doubled space.
  const std::string cases[] = {
      "",
      "dialect 4\nrust\nname 1\nn\nsource 0\n\noptions 0\nheaders 0\nkernels 0\n",
      "dialect 99\ncuda\n",
      "dialect 4\ncudaXname 1\nn\n",
      "dialect 18446744073709551615\ncuda\n",
      "dialect 123456789012345678901\ncuda\n",
      head.substr(0, head.size() - 1),
      head + "kernels 0\ntrailing",
      head + "kernels 2\n" + kernel + "params 0\n",
      head + "kernels 999999999999\n",
      head + "kernels 1\n" + kernel + "params 2 4\n",
      head + "kernels 1\n" + kernel + "params 1 4 4\n",
      head + "kernels 1\n" + kernel + "params 1 4294967296\n",
      head + "kernels 1\nkernel 1\nk\nlaunch 4294967296 0 0\nparams 0\n",
      head + "kernels 1\nkernel 1\nk\nlaunch 1 2\nparams 0\n",
      head + "kernels 1\nkernel 1\nk\nlaunch -1 0 0\nparams 0\n",
      head + "kernels 1\nkernel 1\nk\nparams 0\n",
      head + "kernels 1\n" + kernel + "params  1 4\n",
  };
  for (const std::string& body : cases) {
    const std::string image = sealed(body);
    EXPECT_FALSE(decode_image(image.c_str(), &error)) << body;
    // Matching the whole message shows that the layout check refused the body, not the checksum.
    EXPECT_EQ(error, "kernel image is malformed") << body;
  }
}

// The short texts include beginnings of both magics, the image's own and ELF's, cut off before
// they are complete.
TEST(ImageFormat, ForeignBytesAreNotImages) {
  // Short texts: the check reads no byte past their NUL (ASan would report it).
  for (const char* text : {"", "W", "WKXIMAG", "\x7f",
                           "\x7f"
                           "EL",
                           "// PTX text\n.version 8.0\n"}) {
    const std::string copy = text;
    EXPECT_EQ(find_image(copy.c_str()), nullptr) << text;
  }
  const std::vector<unsigned char> empty_elf = wrap_in_container({});
  EXPECT_EQ(image_in_container(empty_elf.data()), nullptr);
  // image_in_container returns the section whatever it holds, while find_image also requires the
  // image magic, hence the different answers for the same bytes.
  std::vector<unsigned char> foreign = wrap_in_container({'x', 'y', '\0'});
  EXPECT_NE(image_in_container(foreign.data()), nullptr);
  EXPECT_EQ(find_image(foreign.data()), nullptr) << "an ELF section that is not an image";
  std::string error;
  EXPECT_FALSE(decode_image(foreign.data(), &error));
  EXPECT_NE(error.find("bad magic"), std::string::npos) << error;
}

}  // namespace
}  // namespace wispen::kernel_exec
