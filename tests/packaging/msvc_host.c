/* A host compiled for the MSVC ABI and linked without any C runtime, only
 * against taskdrop.lib and KERNEL32: it writes the example task into its
 * current folder and exits with SaveFile's result. */
#include <taskdrop.h>

__declspec(dllimport) void __stdcall ExitProcess(unsigned code);

/* The MSVC ABI marks programs that use floating point with this symbol,
 * which the C runtime would define. */
int _fltused = 0;

void HostMain(void) {
    ExitProcess((unsigned)SaveFile(42, "alpha", "beta", 1.5, -0.000001, 1.015625,
                                   0.0625, -2147483647 - 1, ".", "note"));
}
