// A window argument by its name, as the bindings pass one.
#pragma once

#include "cuda_like/ops/window_tables.h"

namespace wispen::test {

inline WindowArg named_window(WindowKind kind) {
  return WindowArg{window_name_tag(kind), kind, {}};
}

}  // namespace wispen::test
