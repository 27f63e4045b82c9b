// "$" templates shared by several kernel generators, and the per-row index prologues.
//
// Most templates belong to one generator and live with it. These are written by more than one
// generator, or carry names (`batch`, `row`, `row0`, `shbuf`, `TPF`, `NMELS`, `Znk`, `iot`, ...)
// that other generators and the launching code rely on. Argument legend in the comments:
// s text, i integer, d double, e index expression. `line` templates get the body's two-blank
// indentation (a leading blank in the template adds to it); `raw` templates carry their own.
#pragma once

#include <string_view>

#include "codegen/kernel_body.h"

namespace wispen::codegen {

namespace tmpl {

// Batch item of a lane group: block index, rows per block, thread index, threads per row (s i s i).
inline constexpr std::string_view kBatchIndex = "I64 batch = (I64)$ * $ + $ / $;";
// Typed view of a row's slice of the shared buffer: type, thread index, threads per row, stride.
inline constexpr std::string_view kSharedRowView = "TG $* v = shbuf + ($ / $) * $;";
// Complex view of a row's slice of the shared buffer (s i i).
inline constexpr std::string_view kSharedCplxRowView = "TG cplx* v = shbuf + ($ / $) * $;";
// Two half-precision rows loaded and interleaved into one paired value (s s i s s i s s s s s).
inline constexpr std::string_view kHalfPairLoad =
    "iot ta$ = xa[$ + $]; iot tb$ = xc[$ + $]; cplx $ = cmk(__halves2half2(ta$.x, tb$.x), "
    "__halves2half2(ta$.y, tb$.y));";
// An integer offset (s s i).
inline constexpr std::string_view kIntOffset = "int $ = $ + $;";
// Hermitian partner of bin k, with bin 0 its own partner (s i s).
inline constexpr std::string_view kMirrorLoad = "cplx Znk = Z[$ == 0 ? 0 : $ - $];";
// Hermitian partner by a power-of-two mask (i s i).
inline constexpr std::string_view kMaskedMirrorLoad = "cplx Znk = Z[($ - $) & $];";
// Imaginary parts zeroed at bin 0 (seven s).
inline constexpr std::string_view kZeroedImagParts =
    "$ ay = $ == 0 ? ($)0 : ($)ta.y, by = $ == 0 ? ($)0 : ($)tb.y;";
// Real and imaginary parts rotated by a twiddle (eleven s).
inline constexpr std::string_view kRotatedParts =
    "$ $ = -($.x * $ + $.y * $), $ = $.x * $ - $.y * $;";
// Hermitian partner from a padded shared array (s s s i s).
inline constexpr std::string_view kSharedMirrorLoad = "cplx Znk = ($ == 0) ? $[0] : $[SHP($ - $)];";
// Two integer indices from index expressions (s e s e).
inline constexpr std::string_view kTwoIndices = "int $ = $; int $ = $;";
// One integer index from an index expression (s e).
inline constexpr std::string_view kOneIndex = "int $ = $;";
// Two complex outputs stored as one float4 (i, then seven s).
inline constexpr std::string_view kFloat4PairStore =
    "((float4*)(out + batch * $))[$] = make_float4(a.x$, $(a.y$), c.x$, $(c.y$));";
// Bin i of a full spectrum from the stored half spectrum (i s s s s i s s).
inline constexpr std::string_view kHermitianLoad =
    "if (i <= $) { $ v = xb[i]; xi = cmk($v.x, $v.y); } else { $ c = xb[$ - i]; xi = cmk($c.x, "
    "-$c.y); }";
// Bin of two half spectra at once, conjugated above the half (s i s s s s s s).
inline constexpr std::string_view kHermitianPairLoad =
    "if ($ <= $) { af = xa[$]; bf = xc[$]; } else { cplx ca = xa[$ - $]; cplx cb = xc[$ - $]; af "
    "= cmk(ca.x, -ca.y); bf = cmk(cb.x, -cb.y); }";
// Strided gather of one element of a four-step pass (s s i i s i).
inline constexpr std::string_view kStridedGather = "$ g = xb[(I64)($ / $) * $ + t0 + ($ % $)];";
// Two complex values packed into one float4 with optional signs (six s).
inline constexpr std::string_view kFloat4Pack =
    "float4 q; q.x = va.x$; q.y = $va.y$; q.z = vb.x$; q.w = $vb.y$;";
// Split of an index into quotient k1 and remainder t (s i s i).
inline constexpr std::string_view kSplitIndex = "int k1 = $ / $; int t = $ % $;";
// Opening of a cooperative Rader block, raw (i s i).
inline constexpr std::string_view kRaderBlockOpen =
    "  {  // === cooperative Rader P=$ (B=$ x FFT-$) ===\n";
// Opening of a guarded block, raw (s i).
inline constexpr std::string_view kIfBelowOpen = "  if ($ < $) {\n";
// The Rader twiddle (s).
inline constexpr std::string_view kRaderTwiddle = "cplx rw = $;";
// A shared value multiplied by the Rader twiddle (s s i).
inline constexpr std::string_view kRaderProduct = "cplx $ = cmul(rw, $[SHP(t + $)]);";
// A scaled angle: type, name, type, d, type, index (s s s d s s).
inline constexpr std::string_view kScaledAngle = "$ $ = ($)($) * ($)$;";
// A declaration of two names followed by a statement (four s).
inline constexpr std::string_view kDeclPairThen = "$ $, $; $";
// Windowed sample with reflect padding into the frame buffer (s s s i s s).
inline constexpr std::string_view kWindowedReflectLoad =
    "fb[$] = cmk(win[$] * $yb[refl(t * $ + $)], ($)0);";
// Scaled real gradient into the padded shared buffer (s s s s d s).
inline constexpr std::string_view kScaledGradientLoad =
    "bufA[SHP($)] = cmk(g[ib + $] * $ * ($)$, ($)0);";
// A local m (s s).
inline constexpr std::string_view kLocalM = "$ m = $;";
// Sign of d, on a four-blank line (six s).
inline constexpr std::string_view kSignOfD =
    "  $ sg = d > ($)0 ? ($)1 : (d < ($)0 ? -($)1 : ($)0);";
// A negated peak (s s).
inline constexpr std::string_view kNegatedPeak = "$ pk = -$;";
// dB of a value relative to a reference: type, factor, value, reference (s d s s).
inline constexpr std::string_view kDbRelative = "  r = ($)$ * ($ - $);";
// Guarded dB gradient: type, type, factor (s s d).
inline constexpr std::string_view kDbGradGuarded = "    gp = pv < amin ? ($)0 : ($)$ * g / pv;";
// Index of a thread within its frame: name, block index, thread index (s s s).
inline constexpr std::string_view kTpfIndex = "int $ = $ * TPF + $;";

}  // namespace tmpl

// "int name = <block index> * TPF + <thread index>;"
void emit_tpf_index(KernelBody& body, std::string_view name, std::string_view block_index,
                    std::string_view thread_index);

// Per-row prologue: the thread's index `name` in its frame, the return past bound (or at it
// when not inclusive), and `row` from the block index along y, offset by `row0` when asked.
void row_prologue(KernelBody& body, std::string_view name, int bound, bool use_row0,
                  bool inclusive);

// Per-row prologue of the mel kernels: band index m below NMELS, row row0 + block index y.
void mel_row_prologue(KernelBody& body);

}  // namespace wispen::codegen
