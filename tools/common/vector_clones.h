// Loops written plainly enough for the compiler to vectorise get a second, AVX2 build of their
// function, chosen when the program starts on a processor that has it (16 or 32 bytes at once).
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TV_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TV_VECTOR_CLONES
#endif
