// Integer division by zero (and INT_MIN / -1) in kernel code. x86 raises a divide error for
// them; a GPU does not trap, it computes a machine-specific value. While a block runs, a SIGFPE
// handler decodes the faulting DIV or IDIV, writes the result the GPU's division sequence gives
// (quotient all ones for unsigned, -1 or 1 by the dividend's sign for signed, remainder the
// dividend; INT_MIN / -1 gives INT_MIN remainder 0) and continues after the instruction. Any
// other SIGFPE goes to the handler that was installed before.
#ifndef WISPEN_TESTS_TOOLS_KERNEL_EXEC_DIVIDE_FAULT_H
#define WISPEN_TESTS_TOOLS_KERNEL_EXEC_DIVIDE_FAULT_H

namespace wispen::kernel_exec {

// Installs the handler once for the process.
void install_divide_fault_handler();

}  // namespace wispen::kernel_exec

#endif
