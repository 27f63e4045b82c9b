// Encoding and decoding of the kernel image (layout in image_format.h).
#include "image_format.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "image_container.h"

namespace wispen::kernel_exec {
namespace {

// encode_image starts the header with this word, and find_image recognises an image by it.
constexpr char kMagic[] = "WKXIMAGE";
// The array's own NUL is left out, so the prefix comparison covers the eight letters and not what
// follows them.
constexpr std::size_t kMagicBytes = sizeof kMagic - 1;
constexpr const char* kFormatVersion = "2";
// Longer than any header the encoder writes; a longer first line is not a header.
constexpr std::size_t kMaxHeaderBytes = 96;

// The cast to unsigned char matters: a plain char may be signed, and a byte such as 0xE9 would
// then flip the upper 56 bits of the hash as well. The product wraps modulo 2^64 by design.
// Encoder and decoder share this function, so any change to it makes existing images fail their
// checksum.
std::uint64_t fnv1a(const char* p, std::size_t n) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
  return h;
}

// The two spellings here are the only ones read_body accepts.
const char* dialect_name(Dialect d) {
  return d == Dialect::hip ? "hip" : "cuda";
}

// Builds the body by appending. A bad text does not stop it: the key is remembered, and
// encode_image asks for it once after the last field.
class Writer {
 public:
  // The byte count lets a text hold newlines or lines that look like fields: text("option", "-O2")
  // appends "option 3\n-O2\n".
  void text(const char* key, const std::string& s) {
    // decode_image takes the first NUL as the end of the image, so one inside a text would make
    // the whole image read as truncated.
    if (s.find('\0') != std::string::npos && bad_key_.empty()) bad_key_ = key;
    out_ += key;
    out_ += ' ';
    out_ += std::to_string(s.size());
    out_ += '\n';
    out_ += s;
    out_ += '\n';
  }
  void numbers(const char* key, const std::vector<std::uint64_t>& values) {
    out_ += key;
    for (auto v : values) {
      out_ += ' ';
      out_ += std::to_string(v);
    }
    out_ += '\n';
  }
  const std::string& body() const { return out_; }
  // The key of the first text that held a NUL, or empty.
  const std::string& bad_key() const { return bad_key_; }

 private:
  std::string out_;
  std::string bad_key_;
};

// Reads the body's fields in order; every read checks the bytes it needs are there.
class Reader {
 public:
  // Keeps pointers into the caller's bytes, which must outlive the reader. A failed read may leave
  // the position in the middle of a field, so the caller has to give up at the first false.
  Reader(const char* p, std::size_t n) : p_(p), end_(p + n) {}

  bool text(const char* key, std::string* out) {
    std::uint64_t n;
    // The text and its closing newline must both fit, hence >= and not >: with n = 3, four bytes
    // have to be left.
    if (!take_key(key) || !take_number(&n) || !take('\n') || n >= left()) return false;
    out->assign(p_, n);
    p_ += n;
    return take('\n');
  }
  // A line "<key> <v1> <v2> ...": exactly `count` numbers, each at most `max`.
  bool numbers(const char* key, std::size_t count, std::uint64_t max, std::uint64_t* values) {
    if (!take_key(key)) return false;
    // take_key has already consumed the space before the first number, so only the later ones
    // expect a separator.
    for (std::size_t i = 0; i < count; ++i)
      if ((i > 0 && !take(' ')) || !take_number(&values[i]) || values[i] > max) return false;
    return take('\n');
  }
  // A count line, bounded by the bytes left (every item takes at least one).
  bool count(const char* key, std::size_t* n) {
    // The limit stops a forged count from making the caller resize a vector far beyond what the
    // body could fill. It is only a cap; a count that is merely too large fails when the missing
    // items are read.
    std::uint64_t v;
    if (!numbers(key, 1, left(), &v)) return false;
    *n = static_cast<std::size_t>(v);
    return true;
  }
  // "params <count> <size> ...": the count, then the sizes on the same line.
  bool params(std::vector<std::uint32_t>* sizes) {
    // numbers() does not fit here because the line itself says how many values follow: "params 2 8
    // 4" gives {8, 4}, and "params 0" an empty list.
    std::uint64_t n;
    if (!take_key("params") || !take_number(&n) || n > left()) return false;
    sizes->resize(static_cast<std::size_t>(n));
    for (auto& s : *sizes) {
      std::uint64_t v;
      if (!take(' ') || !take_number(&v) || v > std::numeric_limits<std::uint32_t>::max())
        return false;
      s = static_cast<std::uint32_t>(v);
    }
    return take('\n');
  }
  bool at_end() const { return p_ == end_; }

 private:
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool take_key(const char* key) {
    const std::size_t n = std::strlen(key);
    // Requiring more than n bytes makes p_[n] readable. The check for a space there keeps the key
    // "option" from matching a line that starts with "options".
    if (left() <= n || std::memcmp(p_, key, n) != 0 || p_[n] != ' ') return false;
    p_ += n + 1;
    return true;
  }
  // A decimal of at most 19 digits (no overflow of 64 bits).
  bool take_number(std::uint64_t* v) {
    const char* start = p_;
    *v = 0;
    // Nineteen nines are still below 2^64, about 1.8e19, so the product cannot overflow.
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9' && p_ - start < 19)
      *v = *v * 10 + static_cast<std::uint64_t>(*p_++ - '0');
    // Fails when there was no digit, and when a twentieth digit follows the nineteen taken, so
    // that a long number is refused and not split in two.
    return p_ != start && (p_ == end_ || *p_ < '0' || *p_ > '9');
  }
  const char* p_;
  const char* end_;
};

// Reads the fields in the exact order encode_image writes them; a change to one needs the same
// change in the other, and a new kFormatVersion. On false the image may be half filled, and
// decode_image drops it.
bool read_body(Reader& r, KernelImage* image) {
  std::string dialect;
  if (!r.text("dialect", &dialect) || (dialect != "cuda" && dialect != "hip")) return false;
  image->dialect = dialect == "hip" ? Dialect::hip : Dialect::cuda;
  std::size_t count;
  if (!r.text("name", &image->program_name) || !r.text("source", &image->source) ||
      !r.count("options", &count))
    return false;
  image->options.resize(count);
  for (auto& o : image->options)
    if (!r.text("option", &o)) return false;
  if (!r.count("headers", &count)) return false;
  image->headers.resize(count);
  for (auto& h : image->headers)
    if (!r.text("include", &h.include_name) || !r.text("contents", &h.contents)) return false;
  if (!r.count("kernels", &count)) return false;
  image->kernels.resize(count);
  // With this limit on the launch numbers the narrowing casts below lose nothing.
  constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
  for (auto& k : image->kernels) {
    std::uint64_t launch[3];
    if (!r.text("kernel", &k.name) || !r.numbers("launch", 3, u32_max, launch) ||
        !r.params(&k.param_sizes))
      return false;
    k.max_threads = static_cast<std::uint32_t>(launch[0]);
    k.min_blocks = static_cast<std::uint32_t>(launch[1]);
    k.static_shared_bytes = static_cast<std::uint32_t>(launch[2]);
  }
  // Bytes left over after the last kernel make the image malformed.
  return r.at_end();
}

// The header line's fields, split at spaces; false when the line does not end within
// kMaxHeaderBytes (reading stops at the first NUL).
bool read_header(const char* text, std::vector<std::string>* fields, std::size_t* bytes) {
  // Starts with one open field, and each space opens another, so two spaces in a row give an empty
  // field that shifts the rest.
  fields->assign(1, "");
  // The longest header that can be written is 49 bytes: 8 for the magic, 1 for the version, up to
  // 20 for the size, 16 for the checksum, three spaces and the newline.
  for (std::size_t i = 0; i < kMaxHeaderBytes && text[i] != '\0'; ++i) {
    if (text[i] == '\n') {
      *bytes = i + 1;
      return true;
    }
    if (text[i] == ' ')
      fields->emplace_back();
    else
      fields->back() += text[i];
  }
  return false;
}

// Unlike Reader::take_number, the whole string has to be digits: "12x" fails.
bool parse_decimal(const std::string& s, std::uint64_t* v) {
  if (s.empty() || s.size() > 19) return false;
  *v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    *v = *v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

bool parse_hex64(const std::string& s, std::uint64_t* v) {
  if (s.size() != 16) return false;
  *v = 0;
  for (char c : s) {
    // Only lower-case digits count, as "%016llx" prints them: 'c' gives 12, 'C' gives -1 and is
    // refused.
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return false;
    *v = (*v << 4) | static_cast<std::uint64_t>(d);
  }
  return true;
}

}  // namespace

std::optional<std::vector<unsigned char>> encode_image(const KernelImage& image,
                                                       std::string* error) {
  // The body is written first because the header states its size and checksum.
  Writer w;
  w.text("dialect", dialect_name(image.dialect));
  w.text("name", image.program_name);
  w.text("source", image.source);
  w.numbers("options", {image.options.size()});
  for (const auto& o : image.options) w.text("option", o);
  w.numbers("headers", {image.headers.size()});
  for (const auto& h : image.headers) {
    w.text("include", h.include_name);
    w.text("contents", h.contents);
  }
  w.numbers("kernels", {image.kernels.size()});
  for (const auto& k : image.kernels) {
    w.text("kernel", k.name);
    w.numbers("launch", {k.max_threads, k.min_blocks, k.static_shared_bytes});
    // The braces make a vector of one element, the count; parentheses would make that many zeros.
    std::vector<std::uint64_t> params{k.param_sizes.size()};
    params.insert(params.end(), k.param_sizes.begin(), k.param_sizes.end());
    w.numbers("params", params);
  }
  if (!w.bad_key().empty()) {
    *error = "kernel image cannot hold a NUL byte (in its " + w.bad_key() + " text)";
    return std::nullopt;
  }
  const std::string& body = w.body();
  // Sixteen hex digits and the NUL.
  char sum[17];
  std::snprintf(sum, sizeof sum, "%016llx",
                static_cast<unsigned long long>(fnv1a(body.data(), body.size())));
  const std::string header = std::string(kMagic) + ' ' + kFormatVersion + ' ' +
                             std::to_string(body.size()) + ' ' + sum + '\n';
  std::vector<unsigned char> out(header.begin(), header.end());
  out.insert(out.end(), body.begin(), body.end());
  // Counted neither in the header's size nor in the checksum, but decode_image requires it right
  // after the body.
  out.push_back('\0');
  return out;
}

// The result points into `data`, so it is valid only as long as the caller's buffer is.
const char* find_image(const void* data) {
  const char* text = static_cast<const char*>(data);
  // strncmp stops at a NUL, so a short PTX text is never read past its end.
  if (std::strncmp(text, kMagic, kMagicBytes) == 0) return text;
  const char* wrapped = image_in_container(data);
  return wrapped && std::strncmp(wrapped, kMagic, kMagicBytes) == 0 ? wrapped : nullptr;
}

std::optional<KernelImage> decode_image(const void* data, std::string* error) {
  const char* text = find_image(data);
  if (!text) {
    *error = "not a kernel image (bad magic)";
    return std::nullopt;
  }
  std::vector<std::string> fields;
  std::size_t header_bytes = 0;
  std::uint64_t size = 0, sum = 0;
  // find_image compared only a prefix, so a first word that merely begins with the magic is caught
  // here.
  if (!read_header(text, &fields, &header_bytes) || fields.size() != 4 || fields[0] != kMagic) {
    *error = "kernel image header is malformed";
    return std::nullopt;
  }
  // Tested before size and checksum are parsed, so that another version is reported as such.
  if (fields[1] != kFormatVersion) {
    *error = "kernel image format version " + fields[1] + " is not supported";
    return std::nullopt;
  }
  if (!parse_decimal(fields[2], &size) || !parse_hex64(fields[3], &sum)) {
    *error = "kernel image header is malformed";
    return std::nullopt;
  }
  const char* body = text + header_bytes;
  // Never reads past the first NUL, wherever it is.
  const std::size_t found = strnlen(body, static_cast<std::size_t>(size) + 1);
  // The scan looks at one byte more than the stated size. For a size of 100, finding 60 means an
  // early NUL, 101 means no NUL where the image should end, and only 100 passes.
  if (found != size) {
    *error = found < size ? "kernel image is truncated (" + std::to_string(found) + " of " +
                                std::to_string(size) + " body bytes)"
                          : "kernel image does not end where its header says";
    return std::nullopt;
  }
  // Checked before parsing, so damage is reported as damage and not as a malformed field.
  if (fnv1a(body, found) != sum) {
    *error = "kernel image is damaged (checksum mismatch)";
    return std::nullopt;
  }
  KernelImage image;
  Reader r(body, found);
  if (!read_body(r, &image)) {
    *error = "kernel image is malformed";
    return std::nullopt;
  }
  return image;
}

}  // namespace wispen::kernel_exec
