// Context switch, fiber start-up and stack reservation (see fiber.h).
#include "fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

#if defined(WISPEN_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define WKX_FIBER_ASAN 1
#endif

#if !defined(__x86_64__)
#error "the kernel executor's context switch is written for x86-64"
#endif

extern "C" void wkx_switch_stack(void** save_sp, void* load_sp);
extern "C" void wkx_fiber_trampoline();

// wkx_switch_stack(save_sp, load_sp): pushes the callee-saved registers, stores the stack
// pointer, loads the other one, pops its registers and returns into it.
// wkx_fiber_trampoline: first activation of a prepared fiber; r12 holds the argument, r13 the
// entry function.
asm(R"(
  .text
  .globl wkx_switch_stack
  .type wkx_switch_stack, @function
wkx_switch_stack:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size wkx_switch_stack, .-wkx_switch_stack

  .globl wkx_fiber_trampoline
  .type wkx_fiber_trampoline, @function
wkx_fiber_trampoline:
  movq %r12, %rdi
  callq *%r13
  ud2
  .size wkx_fiber_trampoline, .-wkx_fiber_trampoline
  .section .note.GNU-stack,"",@progbits
  .text
)");

namespace wispen::kernel_exec {

void prepare_fiber(FiberContext* context, StackRange stack, void (*entry)(void*), void* arg) {
  // Nothing lives on the stack a fiber starts on, but an earlier fiber that ended there left its
  // frames poisoned for AddressSanitizer: a call that checks a fresh stack address (an
  // intercepted sincosf's outputs, say) would report them.
  forget_stack(stack);
  auto top = reinterpret_cast<std::uintptr_t>(stack.bottom) + stack.size;
  top &= ~static_cast<std::uintptr_t>(15);
  // Popped by wkx_switch_stack: r15, r14, r13, r12, rbx, rbp, then the return address. After the
  // return the stack pointer is 16-byte aligned, as the trampoline's call needs.
  auto* sp = reinterpret_cast<void**>(top) - 7;
  sp[0] = nullptr;                                         // r15
  sp[1] = nullptr;                                         // r14
  sp[2] = reinterpret_cast<void*>(entry);                  // r13
  sp[3] = arg;                                             // r12
  sp[4] = nullptr;                                         // rbx
  sp[5] = nullptr;                                         // rbp
  sp[6] = reinterpret_cast<void*>(&wkx_fiber_trampoline);  // return address
  context->stack_pointer = sp;
  context->stack = stack;
}

#ifdef WKX_FIBER_ASAN
void switch_fiber(FiberContext* from, FiberContext* to, bool from_ends) {
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(from_ends ? nullptr : &fake_stack, to->stack.bottom,
                                 to->stack.size);
  wkx_switch_stack(&from->stack_pointer, to->stack_pointer);
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
}

void begin_fiber(FiberContext* came_from) {
  const void* bottom = nullptr;
  std::size_t size = 0;
  __sanitizer_finish_switch_fiber(nullptr, &bottom, &size);
  if (came_from->stack.size == 0) came_from->stack = StackRange{bottom, size};
}
#else
void switch_fiber(FiberContext* from, FiberContext* to, bool) {
  wkx_switch_stack(&from->stack_pointer, to->stack_pointer);
}

void begin_fiber(FiberContext*) {}
#endif

void forget_stack(StackRange stack) {
#ifdef WKX_FIBER_ASAN
  ASAN_UNPOISON_MEMORY_REGION(stack.bottom, stack.size);
#else
  (void)stack;
#endif
}

// Fibers end by switching away for good, so the frames they leave behind stay poisoned for
// AddressSanitizer; memory unmapped in that state would look poisoned to whoever maps the
// addresses next.
namespace {
void release_stacks(void* base, std::size_t bytes) {
#ifdef WKX_FIBER_ASAN
  ASAN_UNPOISON_MEMORY_REGION(base, bytes);
#endif
  munmap(base, bytes);
}
}  // namespace

StackArena::~StackArena() {
  if (base_) release_stacks(base_, mapped_);
}

void StackArena::reserve(std::size_t count, std::size_t size) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  size = (size + page - 1) / page * page;
  if (count <= count_ && size <= size_) return;
  if (base_) release_stacks(base_, mapped_);
  base_ = nullptr;
  count_ = size_ = 0;
  const std::size_t stride = size + page;
  void* p = mmap(nullptr, stride * count, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  for (std::size_t i = 0; i < count; ++i)
    mprotect(static_cast<char*>(p) + i * stride, page, PROT_NONE);  // guard below each stack
  base_ = p;
  mapped_ = stride * count;
  count_ = count;
  size_ = size;
  stride_ = stride;
}

StackRange StackArena::stack(std::size_t index) const {
  const std::size_t page = stride_ - size_;
  return StackRange{static_cast<char*>(base_) + index * stride_ + page, size_};
}

}  // namespace wispen::kernel_exec
