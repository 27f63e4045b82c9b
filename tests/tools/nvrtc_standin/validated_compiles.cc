// The real NVRTC's accepted compiles on disk (see validated_compiles.h).
#include "validated_compiles.h"

#include <cstdint>
#include <cstdio>

#include "kernel_exec/cache_files.h"

namespace wispen::nvrtc_standin {
namespace {

using kernel_exec::KernelEntry;

// Fields are written as "<length>:<bytes>", so that any byte may appear in them.
void put(std::string* out, const std::string& field) {
  *out += std::to_string(field.size());
  *out += ':';
  *out += field;
}

// Numbers travel as decimal text inside an ordinary field: 256 becomes "3:256".
void put_number(std::string* out, std::uint64_t n) {
  put(out, std::to_string(n));
}

// Reads back, front to back, what put and put_number wrote. It holds a reference, so the text must
// outlive it. A malformed field yields nullopt, and the callers then give up on the whole entry.
class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text) {}

  std::optional<std::string> field() {
    const std::size_t colon = text_.find(':', at_);
    // A length needs at least one digit and at most 20, the most a 64-bit number can have.
    if (colon == std::string::npos || colon == at_ || colon - at_ > 20) return std::nullopt;
    std::uint64_t n = 0;
    for (std::size_t i = at_; i < colon; ++i) {
      if (text_[i] < '0' || text_[i] > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(text_[i] - '0');
    }
    // Compared with the bytes left after the colon instead of adding n to the position, so that a
    // huge n cannot wrap around and pass.
    if (n > text_.size() - colon - 1) return std::nullopt;
    at_ = colon + 1 + n;
    return text_.substr(colon + 1, n);
  }

  std::optional<std::uint64_t> number() {
    const auto f = field();
    // Nineteen digits always fit in 64 bits; a twentieth could overflow, so such values count as
    // unreadable.
    if (!f || f->empty() || f->size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : *f) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  }

  bool at_end() const { return at_ == text_.size(); }

 private:
  const std::string& text_;
  std::size_t at_ = 0;
};

// Lengths and list counts keep different inputs from running together: the options {"ab"} and
// {"a", "b"} give different keys. Order counts as well. The leading tag is part of the key, so
// changing it makes the entries kept so far unfindable.
std::string key_text(const CompileInputs& in) {
  std::string k;
  put(&k, "nvrtc-validated-1");
  put(&k, in.library);
  put(&k, in.program_name);
  put(&k, in.source);
  put_number(&k, in.headers.size());
  for (const auto& h : in.headers) {
    put(&k, h.include_name);
    put(&k, h.contents);
  }
  put_number(&k, in.options.size());
  for (const auto& o : in.options) put(&k, o);
  put_number(&k, in.expressions.size());
  for (const auto& e : in.expressions) put(&k, e);
  return k;
}

std::string entry_path(const std::string& key) {
  // Two hashes name the file; the key stored inside it decides.
  const std::uint64_t a = kernel_exec::fnv1a_field(kernel_exec::kFnvOffsetBasis, key);
  // The same hash from another starting value. Both are printed as 16 hex digits, so the name
  // takes 32 characters and its NUL.
  const std::uint64_t b = kernel_exec::fnv1a_field(kernel_exec::kFnvOffsetBasis ^ 0x5bd1e995u, key);
  char name[40];
  std::snprintf(name, sizeof name, "%016llx%016llx", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b));
  static const std::string dir = [] {
    std::string d = kernel_exec::host_cache_dir() + "/nvrtc-validated";
    kernel_exec::make_dirs(d);
    return d;
  }();
  return dir + "/" + name;
}

// Must read the fields in exactly the order keep_validated writes them. The number of lowered
// names is not stored; it comes from the caller's expressions, which the key has already matched.
std::optional<CompileAnswers> decode_answers(Reader& r, std::size_t expressions) {
  CompileAnswers a;
  const auto log = r.field();
  const auto kernels = r.number();
  if (!log || !kernels) return std::nullopt;
  a.log = *log;
  // A damaged count cannot keep this loop going, because the first read past the end of the text
  // fails and returns.
  for (std::uint64_t k = 0; k < *kernels; ++k) {
    KernelEntry e;
    const auto name = r.field();
    // Declarators in one statement are initialised left to right, so these three reads follow the
    // order in the file.
    const auto max_threads = r.number(), min_blocks = r.number(), shared = r.number();
    const auto params = r.number();
    if (!name || !max_threads || !min_blocks || !shared || !params) return std::nullopt;
    e.name = *name;
    e.max_threads = static_cast<std::uint32_t>(*max_threads);
    e.min_blocks = static_cast<std::uint32_t>(*min_blocks);
    e.static_shared_bytes = static_cast<std::uint32_t>(*shared);
    for (std::uint64_t p = 0; p < *params; ++p) {
      const auto size = r.number();
      if (!size) return std::nullopt;
      e.param_sizes.push_back(static_cast<std::uint32_t>(*size));
    }
    a.kernels.push_back(std::move(e));
  }
  const auto cubin_result = r.number(), cubin_size = r.number();
  if (!cubin_result || !cubin_size) return std::nullopt;
  a.cubin_size_result = static_cast<int>(*cubin_result);
  a.cubin_size = static_cast<std::size_t>(*cubin_size);
  for (std::size_t i = 0; i < expressions; ++i) {
    const auto lowered = r.field();
    if (!lowered) return std::nullopt;
    a.lowered_names.push_back(*lowered);
  }
  // Bytes left over mean the entry does not have the expected layout, so it is refused as a whole.
  if (!r.at_end()) return std::nullopt;
  return a;
}

}  // namespace

std::optional<CompileAnswers> find_validated(const CompileInputs& inputs) {
  const std::string key = key_text(inputs);
  const auto text = kernel_exec::read_file(entry_path(key));
  if (!text) return std::nullopt;
  Reader r(*text);
  // An unreadable first field compares unequal to the key too, so a damaged file and a hash
  // collision both end as a plain miss.
  if (r.field() != key) return std::nullopt;
  return decode_answers(r, inputs.expressions.size());
}

void keep_validated(const CompileInputs& inputs, const CompileAnswers& answers) {
  // Neither case could be read back. A result of -1 would be written as a 20-digit unsigned
  // number, which number() refuses, and a differing count of lowered names would fail in
  // decode_answers.
  if (answers.cubin_size_result < 0 || answers.lowered_names.size() != inputs.expressions.size())
    return;
  const std::string key = key_text(inputs);
  std::string text;
  // The full key goes first, since find_validated checks it before decoding the rest.
  put(&text, key);
  put(&text, answers.log);
  put_number(&text, answers.kernels.size());
  for (const auto& e : answers.kernels) {
    put(&text, e.name);
    put_number(&text, e.max_threads);
    put_number(&text, e.min_blocks);
    put_number(&text, e.static_shared_bytes);
    put_number(&text, e.param_sizes.size());
    for (std::uint32_t p : e.param_sizes) put_number(&text, p);
  }
  put_number(&text, static_cast<std::uint64_t>(answers.cubin_size_result));
  put_number(&text, answers.cubin_size);
  for (const auto& l : answers.lowered_names) put(&text, l);
  kernel_exec::write_file_atomically(entry_path(key), text);  // a failed write only costs time
}

}  // namespace wispen::nvrtc_standin
