/*
 * Builds the source text and launch contract of a kernel that runs whole FFT rows in shared
 * memory. The row move is chosen first and fixes three things that must agree: how the load reads,
 * how the store writes and which row alignment the contract asks for. The generated body loads a
 * row into bufA, passes a barrier, runs the radix stages and stores from the buffer whose name the
 * stage emitter returns. The storage type `iot` and the arithmetic type `cplx` may differ, so
 * conversion belongs to the load and the store, and the stages see `cplx`.
 */
#include "codegen/kernels/fft_smem_kernel.h"

#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernels/rader_tables.h"
#include "codegen/kernels/radix_stages.h"
#include "codegen/line_templates.h"
#include "codegen/output_kind.h"
#include "codegen/prelude.h"
#include "common/checks.h"

namespace wispen::codegen {
namespace {

// How rows move between global and shared memory, chosen once per kernel.
enum class RowMove {
  kFloat4Pairs,   // float storage and arithmetic, n even, no padding: two complex per 16 bytes
  kFloat4Halves,  // half storage, n divisible by 4: four complex halves per 16 bytes
  kElements,      // one element per access
};

// Both float4 moves need the row to fill whole 16-byte units, which also keeps every row start
// aligned: a row is 8n bytes in float (n even) and 4n bytes in half (n divisible by 4). A half row
// of n = 6 is 24 bytes and so goes by element.
RowMove choose_row_move(int n, Precision prec, Precision io, bool shp) {
  // Padding rules out the pair move because it shifts later slots off 16-byte boundaries: with one
  // slot added per 16, element 16 sits in slot 17, byte 136 of the row, while the async copy needs
  // a 16-byte aligned target.
  if (prec == Precision::kFloat && io == Precision::kFloat && n % 2 == 0 && !shp) {
    return RowMove::kFloat4Pairs;
  }
  if (io == Precision::kHalf && n % 4 == 0) return RowMove::kFloat4Halves;
  return RowMove::kElements;
}

// `dst` and `src` are templates over the loop index, and `dst` lands inside SHP(), so it counts
// elements, not padded slots. Each turn copies 16 bytes, so `bound` is the number of 16-byte units
// in the row.
void emit_async_copy_lines(KernelBody& b, const std::string& bound, const std::string& dst,
                           const std::string& src) {
  b.for_loop("i", "tid", bound, "TPF", [&](const std::string& i) {
    b.line("{ unsigned sa = (unsigned)__cvta_generic_to_shared(&bufA[SHP($)]);",
           format_template(dst, i));
    b.line(
        "  asm volatile(\"cp.async.cg.shared.global [%0], [%1], 16;\" :: \"r\"(sa), "
        "\"l\"($)); }",
        format_template(src, i));
  });
  b.emit("asm volatile(\"cp.async.commit_group;\");");
  // The copies complete in the background, so each thread waits for its own here; a block barrier
  // alone would not guarantee that the data has landed.
  b.emit("asm volatile(\"cp.async.wait_group 0;\");");
}

void emit_load(KernelBody& b, RowMove move, int n, Precision prec, Precision io, bool inverse,
               const std::string& T) {
  const Backend& d = b.dialect();
  const std::string G = inverse ? "-" : "";
  switch (move) {
    case RowMove::kFloat4Pairs:
      // An async copy moves bytes unchanged, so it cannot serve the inverse, which flips the sign
      // of the imaginary part on the way in.
      if (!inverse) {
        b.emit(d.async_copy_guard());
        emit_async_copy_lines(b, std::to_string(n / 2), "2 * $", "((const float4*)xb) + $");
        b.emit("#else");
      }
      b.for_loop("i", "tid", std::to_string(n / 2), "TPF", [&](const std::string& i) {
        b.line("float4 t = ((const float4*)xb)[$];", i);
        b.line("bufA[SHP(2 * $)] = cmk(t.x, $t.y);", i, G);
        b.line("bufA[SHP(2 * $ + 1)] = cmk(t.z, $t.w);", i, G);
      });
      if (!inverse) b.emit("#endif");
      return;
    case RowMove::kFloat4Halves:
      b.for_loop("i", "tid", std::to_string(n / 4), "TPF", [&](const std::string& i) {
        b.line("float4 t = ((const float4*)xb)[$];", i);
        b.emit("const iot* hp = (const iot*)&t;");
        for (int j = 0; j < 4; ++j) {
          // Unit i = 3 with half pair j = 2 fills element 14. Slots are addressed one at a time,
          // so this move also works on a padded row.
          b.line("bufA[SHP(4 * $ + $)] = cmk(($)hp[$].x, $($)hp[$].y);", i, j, T, j, G, T, j);
        }
      });
      return;
    case RowMove::kElements:
      if (inverse) {
        b.for_loop("i", "tid", std::to_string(n), "TPF", [&](const std::string& i) {
          b.line("iot v = xb[$]; bufA[SHP($)] = cmk(($)v.x, -($)v.y);", i, i, T, T);
        });
      } else if (prec == Precision::kDouble && io == Precision::kDouble) {
        // A double complex is 16 bytes, exactly one async copy, so padding by whole slots does not
        // disturb its alignment.
        b.emit(d.async_copy_guard());
        emit_async_copy_lines(b, std::to_string(n), "$", "xb + $");
        b.emit("#else");
        b.for_loop("i", "tid", std::to_string(n), "TPF",
                   [&](const std::string& i) { b.line("bufA[SHP($)] = xb[$];", i, i); });
        b.emit("#endif");
      } else {
        b.for_loop("i", "tid", std::to_string(n), "TPF", [&](const std::string& i) {
          b.line("iot v = xb[$]; bufA[SHP($)] = cmk(($)v.x, ($)v.y);", i, i, T, T);
        });
      }
      return;
  }
}

void emit_store(KernelBody& b, RowMove move, int n, Precision io, bool inverse,
                const std::string& R, const std::string& T) {
  const Backend& d = b.dialect();
  // Together with the conjugated load, the scale and sign here turn the forward stages into the
  // inverse: conj(FFT(conj(x))) / n.
  const std::string S = inverse ? " * INVSC" : "";
  const std::string G = inverse ? "-" : "";
  switch (move) {
    case RowMove::kFloat4Pairs:
      b.for_loop("i", "tid", std::to_string(n / 2), "TPF", [&](const std::string& i) {
        b.line("cplx a = $[SHP(2 * $)]; cplx c = $[SHP(2 * $ + 1)];", R, i, R, i);
        b.line(tmpl::kFloat4PairStore, n, i, S, G, S, S, G, S);
      });
      return;
    case RowMove::kFloat4Halves:
      b.for_loop("i", "tid", std::to_string(n / 4), "TPF", [&](const std::string& i) {
        b.emit("float4 t; iot* hp = (iot*)&t;");
        for (int j = 0; j < 4; ++j) {
          b.line("cplx r$ = $[SHP(4 * $ + $)];", j, R, i, j);
          b.line("hp[$] = $;", j,
                 d.complex_value(io, format_template("r$.x$", j, S),
                                 format_template("$(r$.y$)", G, j, S)));
        }
        b.line("((float4*)(out + batch * $))[$] = t;", n, i);
      });
      return;
    case RowMove::kElements:
      b.for_loop("i", "tid", std::to_string(n), "TPF", [&](const std::string& i) {
        const std::string dest = format_template("out[batch * $ + $]", n, i);
        b.line(
            "cplx r = $[SHP($)]; $", R, i,
            output_kind_store(d, OutputKind::kComplex, io, T, dest, inverse ? "r.x * INVSC" : "r.x",
                              inverse ? "-(r.y * INVSC)" : "r.y"));
      });
      return;
  }
}

}  // namespace

GeneratedKernel gen_fft_smem_kernel(int n, const RadixList& radices, Precision prec, int tpf,
                                    const Backend& backend, bool inverse, int rpb,
                                    Precision io_prec, bool shp) {
  check_invariant(n >= 1 && tpf >= 1 && rpb >= 1, "shared-memory FFT kernel: empty shape");
  check_invariant(prec != Precision::kHalf,
                  "shared-memory FFT kernel: half has no arithmetic here");
  // The Rader scratch follows the row's n elements, so a padded row would run into it.
  check_invariant(!shp || rader_scratch_elems(n) == 0,
                  "shared-memory FFT kernel: padding with a Rader stage would overlap its scratch");
  const Backend& d = backend;
  // Anything but half collapses to prec, so a float kernel asked for double storage still stores
  // float.
  const Precision io = io_prec == Precision::kHalf ? Precision::kHalf : prec;
  const std::string T = d.scalar_type(prec);
  const std::string iot = io == prec ? std::string("cplx") : d.vector2_type(io);
  // Slots per row: n = 256 with padding and no Rader scratch gives 256 + 17 = 273, above the
  // highest padded index 255 + 15 = 270.
  const int stride = n + rader_scratch_elems(n) + (shp ? n / 16 + 1 : 0);
  const RowMove move = choose_row_move(n, prec, io, shp);

  std::string src = precision_include(d, io, prec) + complex_prelude(d, prec);
  src += "typedef " + iot + " iot;\n";
  src += format_template("#define TPF $\n", tpf);
  if (inverse) src += format_template("#define INVSC (($)(1.0 / $))\n", T, n);
  src += shp_macro(shp);
  src += d.kernel_qualifier() + d.launch_bounds(rpb * tpf, 0) + " wispen_fft(" +
         d.const_restrict_ptr("iot") + " x, " + d.restrict_ptr("iot") + " out, " +
         d.pointer_param(true, "cplx", "tw") + ", " + d.scalar_param("int", "nrows") + ") {\n";
  src += "  " + d.shared_array_decl("cplx", "shbuf") + "\n";

  KernelBody b(prec, d);
  register_fft_twiddle_tables(b, prec, n, "tw", radices);
  b.line("int tid = $ % TPF;", d.thread_index());
  // With rpb = 4, thread group 2 of block 3 handles row 3 * 4 + 2 = 14.
  b.line("long long batch = (long long)$ * $ + $ / TPF;", d.block_index_x(), rpb, d.thread_index());
  // Surplus groups of the last block fall back to the last row, so their loads stay in range while
  // they pass the same barriers as the others. This needs nrows >= 1, since 0 would give row -1.
  b.emit("long long brow = batch < nrows - 1 ? batch : nrows - 1;");
  b.line("cplx* bufA = shbuf + ($ / TPF) * $;", d.thread_index(), stride);
  b.line("const iot* xb = x + brow * $;", n);
  emit_load(b, move, n, prec, io, inverse, T);
  // The stages read elements that other threads loaded, so the whole row must be in place first.
  b.barrier();
  const std::string R = emit_fft_stages_inplace(b, "bufA", n, radices, tpf, false);
  // Surplus rows leave only after the stages' shared work. The store indexes `out` by batch, not
  // brow, so without this exit they would write past the last row.
  b.emit("if (batch >= nrows) return;");
  emit_store(b, move, n, io, inverse, R, T);

  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  // Values that change the text or the launch shape go into the key; dropping one would let a
  // cached kernel answer for a different shape.
  k.key = shape_key("cfft_",
                    {n, mode_code(prec), tpf, inverse ? 1 : 0, rpb, mode_code(io), shp ? 1 : 0},
                    radices);
  k.launch.entry = "wispen_fft";
  k.launch.block = static_cast<unsigned>(rpb * tpf);
  k.launch.rows_per_block = static_cast<unsigned>(rpb);
  // Four float rows of 256 slots take 4 * 256 * 8 = 8192 bytes.
  k.launch.shared_bytes = static_cast<std::uint32_t>(rpb) * static_cast<std::uint32_t>(stride) *
                          static_cast<std::uint32_t>(complex_elem_bytes(prec));
  k.launch.params = {"x", "out", "tw", "nrows"};
  k.launch.row_alignment =
      move == RowMove::kElements ? static_cast<unsigned>(complex_elem_bytes(io)) : 16u;
  return k;
}

}  // namespace wispen::codegen
