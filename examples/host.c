/* A host that loads taskdrop at run time, binds SaveFile by name and hands
 * over one task: host LIBRARY FOLDER */
#include <stdio.h>

#include "taskdrop.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s LIBRARY FOLDER\n", argv[0]);
        return 2;
    }
#ifdef _WIN32
    HMODULE lib = LoadLibraryA(argv[1]);
    SaveFileFn save =
        lib ? (SaveFileFn)(void (*)(void))GetProcAddress(lib, "SaveFile") : NULL;
#else
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    SaveFileFn save = NULL;
    if (lib) *(void **)&save = dlsym(lib, "SaveFile");
#endif
    if (save == NULL) {
        fprintf(stderr, "cannot load SaveFile from %s\n", argv[1]);
        return 2;
    }
    int32_t result = save(42, "alpha", "beta", 1.5, -0.000001, 1.015625, 0.0625,
                          -2147483647 - 1, argv[2], "note");
    printf("SaveFile returned %d\n", (int)result);
#ifdef _WIN32
    FreeLibrary(lib);
#else
    dlclose(lib);
#endif
    return result == 0 ? 0 : 1;
}
