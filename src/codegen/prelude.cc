// Preludes, padding macros and index prologues.
#include "codegen/prelude.h"

#include <string>

#include "codegen/text_cat.h"

namespace wispen::codegen {

std::string precision_include(const Backend& dialect, Precision io_precision,
                              Precision compute_precision) {
  // Half storage decides the include whatever the arithmetic type is; otherwise storage and
  // arithmetic share one type.
  return dialect.precision_include(io_precision == Precision::kHalf ? Precision::kHalf
                                                                    : compute_precision);
}

std::string codegen_prelude(const Backend& dialect) {
  return cat({"typedef ", dialect.int64_type(), " I64;\n#define TG ",
              dialect.shared_space_qualifier(), "\n#define DEV ", dialect.device_space_qualifier(),
              "\n"});
}

std::string complex_prelude(const Backend& dialect, Precision precision) {
  const std::string q = dialect.device_fn_qualifier();
  const std::string s = dialect.scalar_type(precision);
  // The order matters: cplx has to exist before cmk, and cmk before the three helpers that call
  // it. The qualifier is put in front of each function separately.
  return cat({codegen_prelude(dialect), "typedef ", dialect.vector2_type(precision), " cplx;\n", q,
              "cplx cmk(", s, " r, ", s, " i){cplx z;z.x=r;z.y=i;return z;}\n", q,
              "cplx cadd(cplx a, cplx b){return cmk(a.x+b.x, a.y+b.y);}\n", q,
              "cplx csub(cplx a, cplx b){return cmk(a.x-b.x, a.y-b.y);}\n", q,
              "cplx cmul(cplx a, cplx b){return cmk(a.x*b.x - a.y*b.y, a.x*b.y + a.y*b.x);}\n"});
}

std::string shp_macro(bool padded) {
  // Padded, index 15 stays at 15 and 16 moves to 17, so an array of 32 elements needs 31 + 1 + 1 =
  // 33 slots.
  return padded ? "#define SHP(i) ((i)+((i)>>4))\n" : "#define SHP(i) (i)\n";
}

std::string shp_macro_shift(int shift) {
  // Shift 0 gives i + i here, spreading the elements over every second slot, whereas
  // shp_macro_spaced turns the same shift into the identity. Array sizes have to follow the form
  // in use.
  return cat({"#define SHP(i) ((i)+((i)>>", std::to_string(shift), "))\n"});
}

std::string shp_macro_spaced(int shift) {
  if (shift == 0) return "#define SHP(i) (i)\n";
  return cat({"#define SHP(i) ((i) + ((i)>>", std::to_string(shift), "))\n"});
}

std::string rsp_macro(bool padded) {
  return padded ? "#ifndef RSP\n#define RSP(i) ((i) + ((i) >> 4))\n#endif\n"
                : "#ifndef RSP\n#define RSP(i) (i)\n#endif\n";
}

void elementwise_prologue(KernelBody& body, std::string_view i, std::string_view bound,
                          std::string_view b, std::string_view extra) {
  const Backend& d = body.dialect();
  // The block index is widened before the multiplication by 256, so large element counts do not
  // overflow.
  body.emit(cat({"I64 ", i, " = (I64)", d.block_index_x(), " * 256 + ", d.thread_index(), ";"}));
  body.emit(cat({"if (", i, " >= ", bound, ") return;"}));
  // The extra line runs only for threads inside the bound and stands before b is declared, so it
  // may use i but not b.
  if (!extra.empty()) body.emit(extra);
  body.emit(cat({"I64 ", b, " = ", d.block_index_y(), ";"}));
}

void emit_row_split_nf(KernelBody& body, std::string_view b, std::string_view f) {
  // Needs `row` in scope and NF defined: row 7 with NF = 3 gives b = 2 and f = 1. The frames of
  // one batch item are therefore consecutive rows.
  body.emit(cat({"I64 ", b, " = row / NF, ", f, " = row % NF;"}));
}

}  // namespace wispen::codegen
