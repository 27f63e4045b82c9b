// Cosines and sines of the p-th roots of unity for the odd-prime butterflies (p = 5, 7, 11,
// 13), as h × h matrices with h = (p - 1)/2: entry [q - 1][k - 1] is cos or sin of 2π·q·k/p,
// q, k = 1..h, rounded to double. Float kernels round each entry to float when they load it.
#pragma once

namespace wispen {

extern const double dft_cos_5[2][2];
extern const double dft_sin_5[2][2];
extern const double dft_cos_7[3][3];
extern const double dft_sin_7[3][3];
extern const double dft_cos_11[5][5];
extern const double dft_sin_11[5][5];
extern const double dft_cos_13[6][6];
extern const double dft_sin_13[6][6];

}  // namespace wispen
