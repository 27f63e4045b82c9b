// The signature of one generated kernel and the head text written from it.
//
// A generator describes its kernel's entry name, launch bounds, parameters and dynamic shared
// array; the head is then written entirely through the dialect, so a dialect can change the
// qualifiers, the pointer syntax, append parameters of its own or move the shared-array
// declaration without any generator knowing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "codegen/backend.h"

namespace wispen::codegen {

// One kernel parameter.
struct KernelParam {
  enum Kind : int { kInput = 0, kOutput = 1, kScalar = 2 };
  int kind = kInput;  // read-only pointer, writable pointer, or scalar passed by value
  std::string type;   // element type for pointers (the dialect adds the pointer), else the type
  std::string name;
};

class KernelDef {
 public:
  // A kernel without parameters, launch bounds or shared array; the dialect is not owned.
  KernelDef(std::string name, const Backend& dialect);

  // Appends a read-only pointer parameter (an input array).
  void add_input(std::string type, std::string name);
  // Appends a writable pointer parameter (an output array).
  void add_output(std::string type, std::string name);
  // Appends a scalar parameter.
  void add_scalar(std::string type, std::string name);
  // Sets the dynamic shared array; none is declared while its name is empty.
  void set_shared(std::string type, std::string name);

  // The head: qualifier, launch bounds, name, parameters and ") {\n", then the shared array.
  std::string head() const;

  // The entry name, which the module loader also looks up after compilation.
  const std::string& name() const { return name_; }
  // The parameters in the order of the kernel's parameter list.
  const std::vector<KernelParam>& params() const { return params_; }

  unsigned max_threads = 0;  // threads per block promised to the compiler; 0: no launch bounds
  int min_blocks = -1;       // resident blocks per multiprocessor; used only when > 0

 private:
  std::string name_;
  const Backend& dialect_;
  std::vector<KernelParam> params_;
  std::string shared_type_;
  std::string shared_name_;
};

}  // namespace wispen::codegen
