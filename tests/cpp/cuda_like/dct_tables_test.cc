// The cepstra's DCT device tables on the stand-in driver: entries against the orthonormal DCT-II
// written out here (lifter 0 and 22, the float table the rounded double one), one upload per
// key and device, and a failed upload that stores nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "cuda_like/ops/adjoint/cepstra_adjoint_driver.h"
#include "cuda_like/ops/cepstra/cepstra_driver.h"
#include "pool_fixture.h"

namespace wispen::test {
namespace {

using DctTablesTest = DriverTest;

// Entry (i, j): 2·sqrt(1/(4n)) for row 0 and 2·sqrt(1/(2n)) otherwise, times the lifter factor
// 1 + (L/2)·sin(π(i + 1)/L) (1 for L = 0), times cos((2j + 1)·iπ·(0.5/n)).
double dct_entry(int i, int j, int n, double lifter) {
  const double pi = std::numbers::pi;
  const double s = 2 * std::sqrt(1.0 / ((i == 0 ? 4.0 : 2.0) * n));
  const double l = lifter > 0 ? 1 + (lifter / 2) * std::sin(pi * (i + 1) / lifter) : 1.0;
  return s * l * std::cos((2 * j + 1) * (i * pi) * (0.5 / n));
}

TEST_F(DctTablesTest, EntriesMatchTheDctWithItsLifter) {
  struct Case {
    int n_out, n_mels;
    double lifter;
  };
  for (const Case c : {Case{4, 5, 0.0}, Case{13, 40, 22.0}, Case{1, 1, 0.0}, Case{20, 7, 22.0}}) {
    SCOPED_TRACE(c.n_out * 1000 + c.n_mels);
    const std::vector<double> d = dct_matrix_host(c.n_out, c.n_mels, c.lifter);
    const std::vector<float> f = dct_matrix_host_f32(c.n_out, c.n_mels, c.lifter);
    ASSERT_EQ(d.size(), static_cast<std::size_t>(c.n_out * c.n_mels));
    ASSERT_EQ(f.size(), d.size());
    for (int i = 0; i < c.n_out; ++i) {
      for (int j = 0; j < c.n_mels; ++j) {
        const double want = dct_entry(i, j, c.n_mels, c.lifter);
        const double got = d[static_cast<std::size_t>(i * c.n_mels + j)];
        // The cosine's rounding grows with its argument; the lifter scales the row.
        const double arg = (2 * j + 1) * i * std::numbers::pi / (2 * c.n_mels);
        EXPECT_NEAR(got, want, 1e-15 * (1 + c.lifter) * (1 + arg));
        if (c.lifter == 0 && i == 0) {
          EXPECT_NEAR(got, std::sqrt(1.0 / c.n_mels), 1e-16);
        }
        EXPECT_EQ(f[static_cast<std::size_t>(i * c.n_mels + j)], static_cast<float>(got));
      }
    }
  }
}

TEST_F(DctTablesTest, OneUploadPerKeyAndDeviceBehindTheCepstraTable) {
  const devptr_t a = dct_table<double>(3, 6, 22.0);
  EXPECT_EQ(calls("cuMemcpyHtoD_v2"), 1);
  EXPECT_EQ(dct_table<double>(3, 6, 22.0), a);
  EXPECT_EQ(upload_dct_table_f64("dct_3_6_4036000000000000_8", 3, 6, 22.0), a);  // its key
  EXPECT_EQ(calls("cuMemcpyHtoD_v2"), 1);
  EXPECT_EQ(read_back<double>(a, 18), dct_matrix_host(3, 6, 22.0));
  // Another element size, another lifter bit pattern, another device: tables of their own.
  const devptr_t f = dct_table<float>(3, 6, 22.0);
  EXPECT_EQ(read_back<float>(f, 18), dct_matrix_host_f32(3, 6, 22.0));
  EXPECT_NE(dct_table<double>(3, 6, std::nextafter(22.0, 23.0)), a);
  EXPECT_EQ(calls("cuMemcpyHtoD_v2"), 3);
  ensure_device(1);
  const devptr_t on1 = dct_table<double>(3, 6, 22.0);
  EXPECT_NE(on1, a);
  EXPECT_EQ(read_back<double>(on1, 18), dct_matrix_host(3, 6, 22.0));
  ensure_device(0);
  EXPECT_EQ(dct_table<double>(3, 6, 22.0), a);
  EXPECT_EQ(calls("cuMemcpyHtoD_v2"), 4);
}

TEST_F(DctTablesTest, FailedUploadStoresNothing) {
  standin().fail("cuMemcpyHtoD_v2", 1, 0, 1);
  const std::size_t live = live_device_blocks();
  try {
    upload_dct_table_f32("dct_fails", 2, 3, 0.0);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(what_of(e),
              "src/cuda_like/tables:300: memcpyHtoD(p, vec.data(), vec.size() * sizeof(vec[0])) "
              "failed: ");
  }
  EXPECT_EQ(live_device_blocks(), live + 1);  // the block is back in the pool, not lent
  const devptr_t p = upload_dct_table_f32("dct_fails", 2, 3, 0.0);  // tries again
  EXPECT_EQ(read_back<float>(p, 6), dct_matrix_host_f32(2, 3, 0.0));
}

}  // namespace
}  // namespace wispen::test
