// The entry point and raw system calls of trapped_calls.h on x86_64.
#include <sys/ucontext.h>

#include "platform/trapped_calls/trapped_calls.h"

// The kernel starts the program with the stack as the C library's _start
// expects it and rdx to be handed on (a function to run at exit, or 0); r12
// keeps it across the call.
asm(R"(
  .pushsection .text
  .globl tikola_start
  .type tikola_start, @function
tikola_start:
  mov %rdx, %r12
  call AnswerTrappedCalls
  mov %r12, %rdx
  jmp _start
  .size tikola_start, . - tikola_start

  .globl RawSystemCall
  .type RawSystemCall, @function
RawSystemCall:
  mov %rdi, %rax
  mov %rsi, %rdi
  mov %rdx, %rsi
  mov %rcx, %rdx
  mov %r8, %r10
  syscall
  ret
  .size RawSystemCall, . - RawSystemCall

  .type ReturnFromSignal, @function
ReturnFromSignal:
  mov $15, %eax
  syscall
  .size ReturnFromSignal, . - ReturnFromSignal
  .popsection
)");

extern "C" void ReturnFromSignal();
void (*const kSignalReturn)() = ReturnFromSignal;

void SetTrappedCallResult(void* signal_context, long result) {
  static_cast<ucontext_t*>(signal_context)->uc_mcontext.gregs[REG_RAX] = result;
}
