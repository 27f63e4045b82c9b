// Fibers: cooperatively scheduled execution contexts on stacks of their own, one per GPU thread.
// The switch is a few instructions of our own (callee-saved registers and the stack pointer,
// x86-64 System V), far cheaper than swapcontext, which makes a system call per switch. Under
// AddressSanitizer every switch is announced to it, so that it follows the change of stack.
#ifndef WISPEN_TESTS_TOOLS_KERNEL_EXEC_FIBER_H
#define WISPEN_TESTS_TOOLS_KERNEL_EXEC_FIBER_H

#include <cstddef>

namespace wispen::kernel_exec {

// Memory range of a stack: [bottom, bottom + size).
struct StackRange {
  const void* bottom = nullptr;
  std::size_t size = 0;
};

// A suspended execution context.
struct FiberContext {
  void* stack_pointer = nullptr;
  StackRange stack;  // empty for the OS thread's own stack until the first switch learns it
};

// Makes `context` start `entry(arg)` on `stack` at its next activation. `entry` must never
// return: a fiber ends by switching away for good.
void prepare_fiber(FiberContext* context, StackRange stack, void (*entry)(void*), void* arg);

// Suspends the caller into `from` and resumes `to`. `from_ends` tells that `from` will never be
// resumed (its sanitizer state is released).
void switch_fiber(FiberContext* from, FiberContext* to, bool from_ends = false);

// To be called first thing in a fiber's entry function; records in `came_from` the stack of the
// context that started it (the OS thread's own, on the first switch from there).
void begin_fiber(FiberContext* came_from);

// Marks the memory of a stack whose fiber was abandoned mid-way (a failed or deadlocked block)
// as unused, so that AddressSanitizer forgets the frames that never returned before the stack
// serves another fiber.
void forget_stack(StackRange stack);

// Stacks with a guard page below each, reserved without committing memory up front.
class StackArena {
 public:
  StackArena() = default;
  StackArena(const StackArena&) = delete;
  StackArena& operator=(const StackArena&) = delete;
  ~StackArena();

  // Makes room for `count` stacks of `size` bytes each (rounded up to pages); keeps the stacks
  // when there already are enough.
  void reserve(std::size_t count, std::size_t size);
  StackRange stack(std::size_t index) const;

 private:
  void* base_ = nullptr;
  std::size_t mapped_ = 0, count_ = 0, size_ = 0, stride_ = 0;
};

}  // namespace wispen::kernel_exec

#endif
