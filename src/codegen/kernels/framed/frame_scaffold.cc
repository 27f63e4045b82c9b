/*
 * Writes the parts that framed kernels have in common, from the macros ahead of the kernel to the
 * split of the packed FFT into real-signal bins. The index lines come first because the row
 * pointer and the loads use `batch`, `frame` and `tid`. The loads then place windowed samples in
 * shared memory, two real values per complex slot, and a barrier lets the FFT stages read them.
 * The split turns the half-length transform into bins and hands each one to a callback, so the
 * caller decides what is stored.
 */
#include "codegen/kernels/framed/frame_scaffold.h"

#include "codegen/format.h"
#include "codegen/kernels/ceil_log2.h"
#include "codegen/kernels/framed/window_expr.h"
#include "codegen/kernels/rader_tables.h"
#include "codegen/kernels/radix_stages.h"
#include "codegen/prelude.h"
#include "codegen/text_cat.h"

namespace wispen::codegen {
namespace {

std::string scalar(const KernelBody& body, const FramePlan& plan) {
  return body.dialect().scalar_type(plan.prec);
}

// The conversion written before every read of `yb` when the input precision is not the compute
// precision.
std::string input_cast(const KernelBody& body, const FramePlan& plan) {
  return plan.prec == plan.in_prec ? std::string() : cat({"(", scalar(body, plan), ")"});
}

// The reflect-padded, windowed loads of v0 and v1 from the samples s0 and s1 of the frame.
void emit_reflect_window_load_s(KernelBody& body, const FramePlan& plan) {
  const std::string c = input_cast(body, plan);
  // The position inside the padded row goes through `refl`, while the window is indexed by the
  // position inside the frame and is not reflected.
  body.line("v0 = $yb[refl(frame*$ + s0)] * $;", c, plan.hop, window_factor(body, plan, "s0"));
  body.line("v1 = $yb[refl(frame*$ + s1)] * $;", c, plan.hop, window_factor(body, plan, "s1"));
}

// Interior frames of an even-length row load the sample pair as one two-component value.
void emit_float2_window_load_s(KernelBody& body, const FramePlan& plan) {
  body.line("int _s = frame*$ - $ + s0;", plan.hop, plan.pad);
  // Apart from `_s`, the test uses values common to the frame, and its last condition already
  // implies `_s >= 0`, so all threads of a frame take the same branch. The even row length keeps
  // pair loads aligned in each batch row.
  body.raw("  if ((SIG_LEN & 1)==0 && _s >= 0 && frame*$ - $ + $ <= SIG_LEN && frame*$ >= $) {\n",
           plan.hop, plan.pad, plan.n_fft, plan.hop, plan.pad);
  body.emit("float2 ld = *(const float2*)(yb + _s);");
  body.line("v0 = ld.x * $;", window_factor(body, plan, "s0"));
  body.line("v1 = ld.y * $;", window_factor(body, plan, "s1"));
  body.append("  } else {\n");
  emit_reflect_window_load_s(body, plan);
  body.append("  }\n");
}

void emit_index_lines(KernelBody& body, std::string_view frame_line) {
  const Backend& d = body.dialect();
  body.line("int tid = $;", d.thread_index());
  body.line(frame_line, d.block_index_x());
  body.line("int batch = $;", d.block_index_y());
}

// The buffer starts at the base of shared memory with no frame offset, so this fits kernels that
// work on one frame, or one frame pair, per block.
void emit_buffer_and_row(KernelBody& body, const FramePlan& plan) {
  body.emit("TG cplx* bufA = sh_all;");
  body.line("const DEV $* yb = y + (I64)batch * SIG_LEN;",
            body.dialect().scalar_type(plan.in_prec));
}

}  // namespace

// Half takes precedence if it appears as arithmetic, input or output, because the conversions at
// loads and stores need its type even when the sums run in float.
std::string emit_plan_precision_include(const FramePlan& plan, const Backend& dialect) {
  if (plan.prec == Precision::kHalf || plan.in_prec == Precision::kHalf ||
      plan.out_prec == Precision::kHalf) {
    return dialect.precision_include(Precision::kHalf);
  }
  return dialect.precision_include(plan.prec);
}

// Mirrors without repeating the edge sample: with pad 4 and 10 samples, positions 0, 3 and 4 read
// samples 4, 1 and 0, and positions 13, 14 and 17 read 9, 8 and 5. It folds once only, so pad must
// be smaller than the signal length. The argument is expanded several times and must have no side
// effects.
std::string emit_reflect_macros(int pad) {
  return cat({"#define PAD ", std::to_string(pad),
              "\n#define refl(pos) ((pos) < PAD ? PAD - (pos) : ((pos) >= PAD + SIG_LEN ? "
              "(2*SIG_LEN - 2 + PAD) - (pos) : (pos) - PAD))\n"});
}

std::string emit_stft_preamble(const FramePlan& plan, const Backend& dialect) {
  const int bits = ceil_log2(plan.n_fft / 2);
  const std::string u = dialect.unsigned_type();
  // With one pair per frame there is nothing to reverse; a shift by the full 32-bit width would
  // be undefined, so the function returns 0 outright.
  const std::string result =
      bits == 0 ? std::string("0")
                : cat({dialect.bit_reverse("x"), " >> (32 - ", std::to_string(bits), ")"});
  // `brev` reverses within the pair index: n_fft 1024 has 512 pairs and 9 bits, so the shift is 23
  // and brev(1) is 256.
  return cat({emit_plan_precision_include(plan, dialect), complex_prelude(dialect, plan.prec),
              dialect.device_fn_qualifier(), u, " brev(", u, " x){return ", result, ";}\n",
              emit_reflect_macros(plan.pad)});
}

void emit_frame_thread_indices(KernelBody& body) {
  emit_index_lines(body, "int frame = $;");
  // The frame number is the same for the whole block, so its threads leave together and none is
  // left waiting at a barrier.
  body.emit("if (frame >= NF) return;");
}

// Several frames share a block: with TPF = 64 and F = 4, thread 130 of block 3 has f_local 2, tid
// 2 and frame 14. There is no early return, because the last block may mix real frames with empty
// slots; loads and stores must test the frame number.
void emit_frame_in_block_indices(KernelBody& body) {
  const Backend& d = body.dialect();
  body.line("int f_local = $ / TPF;", d.thread_index());
  body.line("int tid = $ % TPF;", d.thread_index());
  body.line("int frame = $ * F + f_local;", d.block_index_x());
  body.line("int batch = $;", d.block_index_y());
}

// Gives later code one name, `twsh`, for the global table or the shared copy. The copy occupies
// the start of shared memory and is divided among all threads of the block, not those of one
// frame. No barrier follows here, so one must come before the first read of another thread's
// entry.
void emit_twiddle_staging(KernelBody& body, const FramePlan& plan) {
  if (!plan.twiddles_staged) return;
  if (plan.twiddles_global) {
    body.emit("const cplx* twsh = tw;");
    return;
  }
  body.emit("cplx* twsh = sh_all;");
  const Backend& d = body.dialect();
  body.for_loop("i", d.thread_index(), "TWN", d.block_dim(),
                [&](const std::string& i) { body.line("twsh[$] = tw[$];", i, i); });
}

// A two-float load needs an 8-byte aligned address. With an odd hop, frame 1 would begin on the
// second half of a pair, and an odd pad shifts the frames in the same way.
bool frame_vector_path(const FramePlan& plan, const Backend& dialect) {
  return dialect.vector_loads_ok() && plan.prec == Precision::kFloat &&
         plan.in_prec == Precision::kFloat && plan.hop % 2 == 0 && plan.pad % 2 == 0 &&
         !plan.scalar_loads;
}

void emit_pow2_frame_load(KernelBody& body, const FramePlan& plan) {
  const std::string t = scalar(body, plan);
  const bool vector = frame_vector_path(plan, body.dialect());
  body.for_loop("i", "tid", std::to_string(plan.n_fft / 2), "TPF", [&](const std::string& i) {
    body.line("int s0 = 2*$, s1 = 2*$ + 1;", i, i);
    body.line("$ v0 = ($)0, v1 = ($)0;", t, t, t);
    body.if_block("frame < NFRAMES", [&] {
      if (vector) {
        emit_float2_window_load_s(body, plan);
      } else {
        emit_reflect_window_load_s(body, plan);
      }
    });
    // Storing in bit-reversed order lets the radix-2 passes finish in natural order. The store is
    // outside the frame guard, so empty slots hold zeros instead of old shared memory.
    body.line("sh[SHP(brev($))] = cmk(v0, v1);", i);
  });
  body.barrier();
}

void emit_frame_load_loop(KernelBody& body, const FramePlan& plan, int L) {
  const std::string t = scalar(body, plan);
  const std::string c = input_cast(body, plan);
  body.for_loop("i", "tid", std::to_string(L), "TPF", [&](const std::string& i) {
    body.line("$ v0=($)0, v1=($)0;", t, t, t);
    body.if_block("frame < NFRAMES", [&] {
      body.line("v0 = $yb[refl(frame*$ + 2*$)] * $;", c, plan.hop, i,
                window_factor(body, plan, cat({"2*", i})));
      body.line("v1 = $yb[refl(frame*$ + 2*$+1)] * $;", c, plan.hop, i,
                window_factor(body, plan, cat({"2*", i, "+1"})));
    });
    // Samples stay in natural order here, unlike in the radix-2 load. The caller adds the barrier.
    body.line("bufA[SHP($)] = cmk(v0, v1);", i);
  });
}

void emit_frame_pair_load_loop(KernelBody& body, const FramePlan& plan, int L) {
  const std::string t = scalar(body, plan);
  const std::string c = input_cast(body, plan);
  body.for_loop("k", "tid", std::to_string(L), "TPF", [&](const std::string& k) {
    body.line("$ vA=($)0, vB=($)0;", t, t, t);
    body.if_block("fA < NFRAMES", [&] {
      body.line("vA = $yb[refl(fA*$ + $)] * $;", c, plan.hop, k, window_factor(body, plan, k));
    });
    // The second frame is tested on its own: with 5 frames, pair 2 holds frames 4 and 5, and the
    // missing one leaves a zero imaginary part.
    body.if_block("fB < NFRAMES", [&] {
      body.line("vB = $yb[refl(fB*$ + $)] * $;", c, plan.hop, k, window_factor(body, plan, k));
    });
    body.line("bufA[SHP($)] = cmk(vA, vB);", k);
  });
}

std::string emit_frame_block_prologue(KernelBody& body, const FramePlan& plan, int L,
                                      const RadixList& radices) {
  // The table is registered for n_fft, although the stages transform L points, because
  // emit_real_split_bin() looks for a table of twice the half length.
  register_fft_twiddle_tables(body, plan.prec, plan.n_fft, "tw", radices);
  emit_index_lines(body, "int frame = $;");
  emit_buffer_and_row(body, plan);
  emit_frame_load_loop(body, plan, L);
  body.barrier();
  return emit_fft_stages_inplace(body, "bufA", L, radices, plan.tpf, false);
}

std::string emit_frame_pair_block_prologue(KernelBody& body, const FramePlan& plan, int L,
                                           const RadixList& radices) {
  register_fft_twiddle_tables(body, plan.prec, 2 * L, "tw", radices);
  const Backend& d = body.dialect();
  body.line("int tid = $;", d.thread_index());
  body.line("int fpair = $;", d.block_index_x());
  body.emit("int fA = 2*fpair, fB = 2*fpair + 1;");
  body.line("int batch = $;", d.block_index_y());
  emit_buffer_and_row(body, plan);
  emit_frame_pair_load_loop(body, plan, L);
  body.barrier();
  return emit_fft_stages_inplace(body, "bufA", L, radices, plan.tpf, false);
}

// Sums the squared window over the frames t0 to t1 that cover output position p. The surrounding
// text must declare p, t0, t1 and `env`, and the frame range must keep j inside the window. With
// hop 256 and p = 600, frames 0, 1 and 2 give j = 600, 344 and 88. The optional callback runs
// inside the loop and can use `j` and `w`.
void emit_istft_window_envelope(KernelBody& body, const FramePlan& plan,
                                const std::function<void()>& per_frame) {
  body.emit("for (int t=t0; t<=t1; ++t) {");
  body.line("  int j = (int)(p - (I64)t*$);", plan.hop);
  body.line("  $ w = $; env += w*w;", scalar(body, plan), window_factor(body, plan, "j"));
  if (per_frame) per_frame();
  body.emit("}");
}

void emit_real_split_bin(KernelBody& body, const FramePlan& plan, const std::string& buf,
                         const BinStore& store) {
  const std::string t = scalar(body, plan);
  const int h = plan.n_fft / 2;
  body.line("cplx Zk = $[SHP($)];", buf, "k");
  // Bin k needs its mirror h - k. For k = 0 that would be h, one past the last element, so it
  // wraps to element 0.
  body.line("cplx Znk = ($ == 0) ? $[0] : $[SHP($ - $)];", "k", buf, buf, h, "k");
  body.line("$ zkr=Zk.x, zki=Zk.y, znr=Znk.x, zni=Znk.y;", t);
  // Z[k] plus and minus the conjugate of its mirror, halved, separates the transforms of the even
  // and odd samples; dividing the difference by i swaps its parts, which is why `xo_r` comes from
  // the imaginary side.
  body.line("$ xer = ($)0.5*(zkr + znr), xei = ($)0.5*(zki - zni);", t, t, t);
  body.line("$ dr = zkr - znr, di = zki + zni;", t);
  body.line("$ xo_r = ($)0.5*di, xo_i = ($)(-0.5)*dr;", t, t, t);
  if (plan.twiddles_staged) {
    body.line("$ wr = twr[$].x, wi = twr[$].y;", t, "k", "k");
  } else if (const int stride = body.table_stride(2 * h); stride > 0) {
    const std::string v = body.fresh_name("wv");
    body.line("cplx $ = $[($) * $];", v, body.table_name(2 * h), "k", stride);
    body.line("$ wr = $.x, wi = $.y;", t, v, v);
  } else {
    const std::string a = body.fresh_name("a");
    const std::string c = body.fresh_name("c");
    const std::string s = body.fresh_name("s");
    // Half arithmetic computes the angle in float and narrows only the finished sine and cosine.
    const std::string u = plan.prec == Precision::kDouble ? "double" : "float";
    body.line("$ $ = ($)($) * ($)$;", u, a, u, -3.141592653589793 / h, u, "k");
    body.line("$ $, $; $", u, c, s, body.dialect().sincos_stmt(plan.prec, a, c, s));
    body.line("$ wr = ($)$, wi = ($)$;", t, t, c, t, s);
  }
  store("k", cat({"(", t, ")(xer + wr*xo_r - wi*xo_i)"}),
        cat({"(", t, ")(xei + wr*xo_i + wi*xo_r)"}));
}

void emit_rfft_post_twiddle_loop(KernelBody& body, const FramePlan& plan, const std::string& buf,
                                 const BinStore& store, const NyquistStore& nyquist) {
  const int h = plan.n_fft / 2;
  // The first h/2 staged entries belong to the half-length transform; those of the split follow.
  // The pointer is set before the loop because each bin reads it.
  if (plan.twiddles_staged) body.line("const cplx* twr = twsh + ($/2);", h);
  body.for_loop("k", "tid", std::to_string(h), "TPF",
                [&](const std::string&) { emit_real_split_bin(body, plan, buf, store); });
  // Bin h lies outside the loop and follows from element 0 alone: Z[0] = 10 + 2i gives 12 for bin
  // 0 and 8 here. The text runs on each thread, so the callback has to choose the one that stores,
  // and `buf` must stay unchanged until then.
  nyquist(cat({"(", scalar(body, plan), ")(", buf, "[0].x - ", buf, "[0].y)"}));
}

}  // namespace wispen::codegen
