// Kernel heads written through the dialect.
#include "codegen/kernel_def.h"

#include <utility>

namespace wispen::codegen {

KernelDef::KernelDef(std::string name, const Backend& dialect)
    : name_(std::move(name)), dialect_(dialect) {}

void KernelDef::add_input(std::string type, std::string name) {
  params_.push_back({KernelParam::kInput, std::move(type), std::move(name)});
}

void KernelDef::add_output(std::string type, std::string name) {
  params_.push_back({KernelParam::kOutput, std::move(type), std::move(name)});
}

void KernelDef::add_scalar(std::string type, std::string name) {
  params_.push_back({KernelParam::kScalar, std::move(type), std::move(name)});
}

// A second call replaces the first. Whether an array is declared depends on the name alone,
// whatever the type.
void KernelDef::set_shared(std::string type, std::string name) {
  shared_type_ = std::move(type);
  shared_name_ = std::move(name);
}

std::string KernelDef::head() const {
  std::string out = dialect_.kernel_qualifier();
  // No blank is written before this text, so the dialect has to begin it with one, as HIP's "
  // __launch_bounds__(" does.
  if (max_threads != 0) out += dialect_.launch_bounds(static_cast<int>(max_threads), min_blocks);
  out += " " + name_ + "(";
  for (std::size_t i = 0; i < params_.size(); ++i) {
    const KernelParam& p = params_[i];
    if (i != 0) out += ", ";
    out += p.kind == KernelParam::kScalar
               ? dialect_.scalar_param(p.type, p.name)
               : dialect_.pointer_param(p.kind == KernelParam::kInput, p.type, p.name);
  }
  const bool has_shared = !shared_name_.empty();
  // No comma is written here either: a dialect that appends parameters must supply the separator
  // itself.
  out += has_shared ? dialect_.extra_params_shared(shared_type_, shared_name_)
                    : dialect_.extra_params();
  out += ") {\n";
  // The declaration is the first line of the body, so that whatever is written after the head can
  // use the array.
  if (has_shared) out += "  " + dialect_.shared_decl_in_body(shared_type_, shared_name_) + "\n";
  return out;
}

}  // namespace wispen::codegen
