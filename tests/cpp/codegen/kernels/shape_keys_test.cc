// The shape keys of the FFT kernel generators: over a grid of every input each generator takes,
// equal inputs give identical text, and two inputs share a key exactly when they share a text
// (the key is injective on the texts and names the family by its prefix).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/fft_radices.h"
#include "codegen/kernels/fft_smem_kernel.h"
#include "codegen/kernels/irfft_smem_kernel.h"
#include "codegen/kernels/rfft_smem_kernel.h"
#include "codegen/kernels/rfft_tiny_kernel.h"

namespace wispen::codegen {
namespace {

using test::radices_of;

// Adds a kernel; fails when its key is already held by another text or its text by another key.
struct KeyBook {
  std::map<std::string, std::string> text_of_key;
  std::map<std::string, std::string> key_of_text;
  void add(const GeneratedKernel& k, const std::string& prefix) {
    EXPECT_EQ(k.key.rfind(prefix, 0), 0u) << k.key;
    const auto [kt, new_key] = text_of_key.emplace(k.key, k.source);
    if (!new_key) {
      EXPECT_EQ(kt->second, k.source) << "one key, two texts: " << k.key;
    }
    const auto [tk, new_text] = key_of_text.emplace(k.source, k.key);
    if (!new_text) {
      EXPECT_EQ(tk->second, k.key) << "one text, two keys";
    }
  }
};

const Precision kPrecisions[] = {Precision::kFloat, Precision::kDouble};
const Precision kStorages[] = {Precision::kHalf, Precision::kFloat};

TEST(ShapeKeys, InjectiveOverEachGeneratorsGrid) {
  KeyBook complex_book;
  for (const int n : {16, 50, 51}) {
    for (const bool allow25 : {false, true}) {
      for (const Precision prec : kPrecisions) {
        for (const Precision io : kStorages) {
          for (const bool inverse : {false, true}) {
            for (const int tpf : {4, 8}) {
              for (const int rpb : {1, 2}) {
                for (const bool shp : {false, true}) {
                  if (shp && n == 51) continue;  // padding is refused with a Rader stage
                  const GeneratedKernel k = gen_fft_smem_kernel(
                      n, radices_of(n, allow25), prec, tpf, cuda_backend(), inverse, rpb, io, shp);
                  complex_book.add(k, "cfft_");
                  EXPECT_EQ(k.source, gen_fft_smem_kernel(n, radices_of(n, allow25), prec, tpf,
                                                          cuda_backend(), inverse, rpb, io, shp)
                                          .source);
                }
              }
            }
          }
        }
      }
    }
  }
  KeyBook real_book[2];
  for (const int n : {10, 15, 34}) {
    for (const bool two_row : {false, true}) {
      if (!two_row && n % 2 != 0) continue;
      const int L = two_row ? n : n / 2;
      for (const Precision prec : kPrecisions) {
        for (const Precision io : kStorages) {
          for (const int tpf : {4, 8}) {
            for (const int rpb : {1, 2}) {
              for (const bool shp : {false, true}) {
                if (shp && largest_rader_prime(L) != 0) continue;
                real_book[0].add(gen_rfft_smem_kernel(n, radices_of(L, false), prec, tpf,
                                                      cuda_backend(), rpb, io, two_row, shp),
                                 "crfft_");
                real_book[1].add(gen_irfft_smem_kernel(n, radices_of(L, false), prec, tpf,
                                                       cuda_backend(), rpb, io, two_row, shp),
                                 "cirfft_");
              }
            }
          }
        }
      }
    }
  }
  KeyBook tiny_book[2];
  for (const int n : {1, 2, 3}) {
    for (const Precision prec : kPrecisions) {
      for (const Precision io : kStorages) {
        for (const bool inverse : {false, true}) {
          tiny_book[inverse ? 1 : 0].add(gen_rfft_tiny_kernel(n, inverse, prec, io, cuda_backend()),
                                         inverse ? "cirffttiny_" : "crffttiny_");
        }
      }
    }
  }
  // Distinct inputs give distinct texts here except where the storage equals the arithmetic.
  EXPECT_GT(complex_book.text_of_key.size(), 150u);
  EXPECT_EQ(tiny_book[0].text_of_key.size(), 12u);
}

}  // namespace
}  // namespace wispen::codegen
