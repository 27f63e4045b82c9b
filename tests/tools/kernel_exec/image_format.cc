// Encoding and decoding of the kernel image (layout in image_format.h).
#include "image_format.h"

#include <cstring>

namespace wispen::kernel_exec {
namespace {

constexpr char kMagic[8] = {'W', 'K', 'X', 'I', 'M', 'A', 'G', 'E'};
constexpr std::uint32_t kFormatVersion = 1;

std::uint64_t fnv1a(const unsigned char* p, std::size_t n) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

class Writer {
 public:
  void u32(std::uint32_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  void str(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
  }
  std::vector<unsigned char>& bytes() { return out_; }

 private:
  void put(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
  std::vector<unsigned char> out_;
};

class Reader {
 public:
  Reader(const unsigned char* p, std::size_t n) : p_(p), end_(p + n) {}
  bool u32(std::uint32_t* v) { return get(v, 4); }
  bool u64(std::uint64_t* v) { return get(v, 8); }
  bool str(std::string* s) {
    std::uint32_t n;
    if (!u32(&n) || static_cast<std::size_t>(end_ - p_) < n) return false;
    s->assign(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }
  bool at_end() const { return p_ == end_; }

 private:
  template <class T>
  bool get(T* v, int n) {
    if (end_ - p_ < n) return false;
    *v = 0;
    for (int i = 0; i < n; ++i) *v |= static_cast<T>(p_[i]) << (8 * i);
    p_ += n;
    return true;
  }
  const unsigned char* p_;
  const unsigned char* end_;
};

bool read_body(Reader& r, KernelImage* image) {
  std::uint32_t count;
  if (!r.str(&image->program_name) || !r.str(&image->source) || !r.u32(&count)) return false;
  image->options.resize(count);
  for (auto& o : image->options)
    if (!r.str(&o)) return false;
  if (!r.u32(&count)) return false;
  image->headers.resize(count);
  for (auto& h : image->headers)
    if (!r.str(&h.include_name) || !r.str(&h.contents)) return false;
  if (!r.u32(&count)) return false;
  image->kernels.resize(count);
  for (auto& k : image->kernels) {
    std::uint32_t params;
    if (!r.str(&k.name) || !r.u32(&k.max_threads) || !r.u32(&k.min_blocks) ||
        !r.u32(&k.static_shared_bytes) || !r.u32(&params))
      return false;
    k.param_sizes.resize(params);
    for (auto& s : k.param_sizes)
      if (!r.u32(&s)) return false;
  }
  return r.at_end();
}

}  // namespace

std::vector<unsigned char> encode_image(const KernelImage& image) {
  Writer w;
  w.bytes().insert(w.bytes().end(), kMagic, kMagic + 8);
  w.u32(kFormatVersion);
  w.u32(static_cast<std::uint32_t>(image.dialect));
  w.u64(0);  // size and checksum, filled in below
  w.u64(0);
  w.str(image.program_name);
  w.str(image.source);
  w.u32(static_cast<std::uint32_t>(image.options.size()));
  for (const auto& o : image.options) w.str(o);
  w.u32(static_cast<std::uint32_t>(image.headers.size()));
  for (const auto& h : image.headers) {
    w.str(h.include_name);
    w.str(h.contents);
  }
  w.u32(static_cast<std::uint32_t>(image.kernels.size()));
  for (const auto& k : image.kernels) {
    w.str(k.name);
    w.u32(k.max_threads);
    w.u32(k.min_blocks);
    w.u32(k.static_shared_bytes);
    w.u32(static_cast<std::uint32_t>(k.param_sizes.size()));
    for (auto s : k.param_sizes) w.u32(s);
  }
  auto& out = w.bytes();
  const std::uint64_t size = out.size();
  const std::uint64_t sum = fnv1a(out.data() + kImageHeaderBytes, out.size() - kImageHeaderBytes);
  for (int i = 0; i < 8; ++i) {
    out[16 + i] = static_cast<unsigned char>(size >> (8 * i));
    out[24 + i] = static_cast<unsigned char>(sum >> (8 * i));
  }
  return std::move(out);
}

bool has_image_magic(const void* data) {
  return std::memcmp(data, kMagic, 8) == 0;
}

std::optional<KernelImage> decode_image(const void* data, std::string* error) {
  const auto* p = static_cast<const unsigned char*>(data);
  if (!has_image_magic(p)) {
    *error = "not a kernel image (bad magic)";
    return std::nullopt;
  }
  Reader head(p + 8, kImageHeaderBytes - 8);
  std::uint32_t version, dialect;
  std::uint64_t size, sum;
  head.u32(&version);
  head.u32(&dialect);
  head.u64(&size);
  head.u64(&sum);
  if (version != kFormatVersion) {
    *error = "kernel image format version " + std::to_string(version) + " is not supported";
    return std::nullopt;
  }
  if (dialect != static_cast<std::uint32_t>(Dialect::cuda) &&
      dialect != static_cast<std::uint32_t>(Dialect::hip)) {
    *error = "kernel image has an unknown dialect";
    return std::nullopt;
  }
  if (size < kImageHeaderBytes || fnv1a(p + kImageHeaderBytes, size - kImageHeaderBytes) != sum) {
    *error = "kernel image is damaged (checksum mismatch)";
    return std::nullopt;
  }
  KernelImage image;
  image.dialect = static_cast<Dialect>(dialect);
  Reader body(p + kImageHeaderBytes, size - kImageHeaderBytes);
  if (!read_body(body, &image)) {
    *error = "kernel image is malformed";
    return std::nullopt;
  }
  return image;
}

}  // namespace wispen::kernel_exec
