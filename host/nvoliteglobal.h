#ifndef NVOLITEGLOBAL_H
#define NVOLITEGLOBAL_H

// Symbols of the host runtime library stay visible even where the including
// target builds with hidden visibility (the module does).
#if defined(_WIN32)
#  if defined(NVOLITE_BUILD)
#    define NVOLITE_EXPORT __declspec(dllexport)
#  else
#    define NVOLITE_EXPORT __declspec(dllimport)
#  endif
#else
#  define NVOLITE_EXPORT __attribute__((visibility("default")))
#endif

#endif
