// The per-row index prologues.
#include "codegen/line_templates.h"

namespace wispen::codegen {

void emit_tpf_index(KernelBody& body, std::string_view name, std::string_view block_index,
                    std::string_view thread_index) {
  body.line(tmpl::kTpfIndex, name, block_index, thread_index);
}

void row_prologue(KernelBody& body, std::string_view name, int bound, bool use_row0,
                  bool inclusive) {
  const Backend& d = body.dialect();
  emit_tpf_index(body, name, d.block_index_x(), d.thread_index());
  // With bound 4, the inclusive form keeps indices 0 to 4 and the other 0 to 3; inclusive suits
  // half spectra, whose last bin is n/2.
  body.line(inclusive ? "if ($ > $) return;" : "if ($ >= $) return;", name, bound);
  // With use_row0 the kernel must already have `row0` in scope.
  body.line(use_row0 ? "I64 row = row0 + $;" : "I64 row = $;", d.block_index_y());
}

// The bound is the macro NMELS, a text, so row_prologue with its int bound cannot write these
// lines.
void mel_row_prologue(KernelBody& body) {
  const Backend& d = body.dialect();
  emit_tpf_index(body, "m", d.block_index_x(), d.thread_index());
  body.line("if ($ >= $) return;", "m", "NMELS");
  body.line("I64 row = row0 + $;", d.block_index_y());
}

}  // namespace wispen::codegen
