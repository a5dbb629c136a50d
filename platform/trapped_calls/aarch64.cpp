// The entry point and raw system calls of trapped_calls.h on arm64.
#include <sys/ucontext.h>

#include "platform/trapped_calls/trapped_calls.h"

// The kernel starts the program with the stack as the C library's _start
// expects it and x0 to be handed on (a function to run at exit, or 0); x19
// keeps it across the call.
asm(R"(
  .pushsection .text
  .globl tikola_start
  .type tikola_start, %function
tikola_start:
  mov x19, x0
  bl AnswerTrappedCalls
  mov x0, x19
  b _start
  .size tikola_start, . - tikola_start

  .globl RawSystemCall
  .type RawSystemCall, %function
RawSystemCall:
  mov x8, x0
  mov x0, x1
  mov x1, x2
  mov x2, x3
  mov x3, x4
  svc #0
  ret
  .size RawSystemCall, . - RawSystemCall
  .popsection
)");

// The kernel returns from a handler through its own code in the vDSO.
void (*const kSignalReturn)() = nullptr;

void SetTrappedCallResult(void* signal_context, long result) {
  static_cast<ucontext_t*>(signal_context)->uc_mcontext.regs[0] = static_cast<unsigned long>(result);
}
