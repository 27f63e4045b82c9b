// Emulation of faulting integer divisions in kernel code (see divide_fault.h). The decoder
// covers what compilers emit for C++ division: optional operand-size and REX prefixes, opcode
// F6 or F7 with ModRM /6 (DIV) or /7 (IDIV), register or memory divisor with SIB, displacement
// and RIP-relative addressing. Segment-prefixed operands are not decoded.
#include "divide_fault.h"

#include <signal.h>
#include <ucontext.h>

#include <cstdint>
#include <cstring>
#include <mutex>

#include "block_runner.h"

namespace wispen::kernel_exec {
namespace {

// Lets kernel code run on after a divide error. The SIGFPE handler passes the saved registers to
// emulate_divide(), which decodes the instruction at RIP, stores a quotient and remainder and
// moves RIP past it. Signals it does not take, including those raised while no block runs on the
// thread, go to the action saved here at installation.
struct sigaction g_previous;

// ModRM register number (0 rax, 1 rcx, ..., 15 r15) to the saved-register slot.
constexpr int kGreg[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                           REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

// Changes no register until the instruction is decoded and its case is known, so after a false
// return the earlier handler sees the fault as it happened.
bool emulate_divide(ucontext_t* uc) {
  greg_t* g = uc->uc_mcontext.gregs;
  const auto* ip = reinterpret_cast<const std::uint8_t*>(g[REG_RIP]);
  int size = 32;
  bool address32 = false;
  std::uint8_t rex = 0;
  for (;; ++ip) {
    const std::uint8_t b = *ip;
    if (b == 0x66)
      size = 16;
    else if (b == 0x67)
      address32 = true;
    else if (b == 0xf0 || b == 0xf2 || b == 0xf3 || b == 0x2e || b == 0x36 || b == 0x3e ||
             b == 0x26)
      continue;
    else if (b == 0x64 || b == 0x65)
      return false;
    else
      break;
  }
  // REX counts only directly before the opcode, hence after the other prefixes. Its W bit wins
  // over 0x66 when the size is settled below.
  if ((*ip & 0xf0) == 0x40) rex = *ip++;
  const std::uint8_t opcode = *ip++;
  if (opcode != 0xf6 && opcode != 0xf7) return false;
  const std::uint8_t modrm = *ip++;
  // For example, F7 F9 splits into mod 3, op 7, rm 1: a signed division by ecx.
  const int op = (modrm >> 3) & 7, mod = modrm >> 6, rm = modrm & 7;
  if (op != 6 && op != 7) return false;
  const bool is_signed = op == 7;
  if (opcode == 0xf6)
    size = 8;
  else if (rex & 8)
    size = 64;
  // The 64-bit case is separate because a shift by the full width is undefined.
  const std::uint64_t mask = size == 64 ? ~0ull : (1ull << size) - 1;

  std::uint64_t divisor;
  if (mod == 3) {
    const int r = rm | ((rex & 1) << 3);
    // Without REX, byte registers 4 to 7 are the second bytes of the first four: number 5 is ch,
    // bits 8 to 15 of rcx. With any REX they are spl, bpl, sil and dil.
    if (size == 8 && rex == 0 && r >= 4 && r < 8)  // ah, ch, dh, bh
      divisor = (static_cast<std::uint64_t>(g[kGreg[r - 4]]) >> 8) & 0xff;
    else
      divisor = static_cast<std::uint64_t>(g[kGreg[r]]) & mask;
  } else {
    std::uint64_t address = 0;
    bool rip_relative = false;
    if (rm == 4) {
      const std::uint8_t sib = *ip++;
      const int index = ((sib >> 3) & 7) | ((rex & 2) << 2);
      const int base = (sib & 7) | ((rex & 1) << 3);
      // Index 4 means no index. The test uses the number with its REX bit, so r12 (12) remains
      // usable.
      if (index != 4) address += static_cast<std::uint64_t>(g[kGreg[index]]) << (sib >> 6);
      // In this form a 32-bit displacement takes the place of the base register.
      if ((sib & 7) == 5 && mod == 0) {
        std::int32_t d;
        std::memcpy(&d, ip, 4);
        ip += 4;
        address += static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
      } else {
        address += static_cast<std::uint64_t>(g[kGreg[base]]);
      }
    } else if (rm == 5 && mod == 0) {
      rip_relative = true;
    } else {
      address += static_cast<std::uint64_t>(g[kGreg[rm | ((rex & 1) << 3)]]);
    }
    if (mod == 1) {
      address +=
          static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(*ip)));
      ip += 1;
    } else if (mod == 2 || rip_relative) {
      std::int32_t d;
      std::memcpy(&d, ip, 4);
      ip += 4;
      address += static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
      // Relative to the next instruction. DIV and IDIV carry no immediate, so `ip` is already
      // there once the displacement is read.
      if (rip_relative) address += reinterpret_cast<std::uint64_t>(ip);
    }
    if (address32) address &= 0xffffffffull;
    divisor = 0;
    std::memcpy(&divisor, reinterpret_cast<const void*>(address), size / 8);
  }

  // The low half is enough: compiled C++ division extends its dividend into the upper half, which
  // adds no value of its own.
  const std::uint64_t low = size == 8 ? static_cast<std::uint64_t>(g[REG_RAX]) & 0xff
                                      : static_cast<std::uint64_t>(g[REG_RAX]) & mask;
  // Moves the operand's top bit to bit 63 and shifts back arithmetically: 0x80 at size 8 becomes
  // -128.
  const auto sign_extend = [&](std::uint64_t v) {
    return size == 64 ? static_cast<std::int64_t>(v)
                      : static_cast<std::int64_t>(v << (64 - size)) >> (64 - size);
  };
  std::uint64_t quotient, remainder;
  if (divisor == 0) {
    // In 32 bits, 5 / 0 gives 0xffffffff remainder 5, and -7 / 0 gives 1 remainder -7.
    quotient = is_signed ? static_cast<std::uint64_t>(sign_extend(low) < 0 ? 1 : -1) : ~0ull;
    remainder = low;
  } else if (is_signed && (divisor & mask) == mask) {  // INT_MIN / -1
    quotient = low;
    remainder = 0;
  } else {
    return false;
  }
  quotient &= mask;
  remainder &= mask;
  auto& rax = g[REG_RAX];
  auto& rdx = g[REG_RDX];
  switch (size) {
    case 8:
      // Byte division returns both results in ax, the remainder in ah: unsigned 5 / 0 leaves
      // 0x05ff. Bits above ax are kept.
      rax = static_cast<greg_t>((static_cast<std::uint64_t>(rax) & ~0xffffull) | quotient |
                                (remainder << 8));
      break;
    case 16:
      rax = static_cast<greg_t>((static_cast<std::uint64_t>(rax) & ~0xffffull) | quotient);
      rdx = static_cast<greg_t>((static_cast<std::uint64_t>(rdx) & ~0xffffull) | remainder);
      break;
    default:  // 32-bit results clear the upper halves, as the instruction does
      rax = static_cast<greg_t>(quotient);
      rdx = static_cast<greg_t>(remainder);
  }
  // Without this step the return from the handler would run the same division again.
  g[REG_RIP] = reinterpret_cast<greg_t>(ip);
  return true;
}

// Both codes are accepted because the decoder itself tells a zero divisor from an overflow.
void on_sigfpe(int sig, siginfo_t* info, void* context) {
  if ((info->si_code == FPE_INTDIV || info->si_code == FPE_INTOVF) &&
      block_running_on_this_thread() && emulate_divide(static_cast<ucontext_t*>(context)))
    return;
  // The flag says which member of the saved action is valid, as the two handler pointers may share
  // storage.
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction) return g_previous.sa_sigaction(sig, info, context);
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    return g_previous.sa_handler(sig);
  }
  // Default action: put it back and let the instruction fault again.
  signal(SIGFPE, SIG_DFL);
}

}  // namespace

// The once_flag matters: a second installation would save on_sigfpe as the previous handler, and
// forwarding would then call itself.
void install_divide_fault_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = &on_sigfpe;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGFPE, &action, &g_previous);
  });
}

}  // namespace wispen::kernel_exec
