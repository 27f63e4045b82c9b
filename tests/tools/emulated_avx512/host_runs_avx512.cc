// Exits with 0 where this processor and its system run the engine's 512-bit kernels (the check
// the engine's own width choice makes), else with 1.
#include "common/os/cpu_features.h"

int main() {
  return wispen::cpu_supports_avx512_f_dq_vl() ? 0 : 1;
}
