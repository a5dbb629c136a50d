// The entry point and raw system calls of trapped_calls.h on 32-bit ARM
// (EABI), as Thumb-2 code.
#include <sys/ucontext.h>

#include "platform/trapped_calls/trapped_calls.h"

// After the code below, the assembler goes on in the state the compiler
// builds this file for.
#if defined(__thumb__)
#define COMPILER_STATE ".thumb\n"
#else
#define COMPILER_STATE ".arm\n"
#endif

// The kernel starts the program with the stack as the C library's _start
// expects it and r0 to be handed on (a function to run at exit, or 0); r4
// keeps it across the call. bx reaches _start in either state.
asm(R"(
  .pushsection .text
  .syntax unified
  .thumb
  .globl tikola_start
  .type tikola_start, %function
  .thumb_func
tikola_start:
  mov r4, r0
  bl AnswerTrappedCalls
  mov r0, r4
  ldr r12, =_start
  bx r12
  .ltorg
  .size tikola_start, . - tikola_start

  .globl RawSystemCall
  .type RawSystemCall, %function
  .thumb_func
RawSystemCall:
  push {r4, r7}
  mov r7, r0
  mov r0, r1
  mov r1, r2
  mov r2, r3
  ldr r3, [sp, #8]
  svc #0
  pop {r4, r7}
  bx lr
  .size RawSystemCall, . - RawSystemCall
  .popsection
)" COMPILER_STATE);

// The kernel returns from a handler through its own code (the signal page).
void (*const kSignalReturn)() = nullptr;

void SetTrappedCallResult(void* signal_context, long result) {
  static_cast<ucontext_t*>(signal_context)->uc_mcontext.arm_r0 = static_cast<unsigned long>(result);
}
