// The static program's own entry point answers the system calls that a
// seccomp filter traps (Android's app sandbox traps every call outside its
// allowlist) with ENOSYS, as a kernel without them would, instead of dying of
// the SIGSYS. It must be in place before the C library's start makes its
// first call (set_robust_list, rseq), so the handler runs with no C library
// and no thread-local storage behind it: raw system calls only, and no stack
// protector (its canary lives in thread-local storage). One file per machine
// holds the entry, the raw system call and where a call's result goes in the
// signal's saved registers; trapped_calls.cpp holds the rest.
#pragma once

extern "C" {

// Called by the entry point, before the C library's start: installs the
// SIGSYS handler.
void AnswerTrappedCalls();

// The raw system call `number` with up to four arguments; -errno on failure.
long RawSystemCall(long number, long first, long second, long third, long fourth);

// Returns from a signal handler (rt_sigreturn), where the kernel needs one
// of the program's own (x86_64); nullptr where it has its own (arm64, arm).
extern void (*const kSignalReturn)();

// Makes a trapped call return `result`, in the signal's saved registers.
void SetTrappedCallResult(void* signal_context, long result);

}
