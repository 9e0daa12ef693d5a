/* A host written without the library's header, the way hosts in other
 * languages bind it: its own declaration, bound by name (and on Windows by
 * ordinal 1), the example task, and a check of the file it wrote.
 *
 *   foreign_host LIBRARY EMPTY-FOLDER      exit 0 when all is as expected */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#if defined(_M_IX86) || defined(__i386__)
#define CALLCONV __stdcall
#else
#define CALLCONV
#endif
#else
#include <dirent.h>
#include <dlfcn.h>
#define CALLCONV
#endif

typedef int32_t(CALLCONV *save_fn)(int32_t, const char *, const char *, double, double,
                                   double, double, int32_t, const char *, const char *);

static const char expected[] =
    "42;alpha;beta;1.50000;0.00000;1.01563;0.063;-2147483648;note\r\n";

static int fail(const char *what) {
    fprintf(stderr, "foreign_host: %s\n", what);
    return 1;
}

/* The name of the only entry in the folder, or "" when there is not exactly one. */
static void only_entry(const char *folder, char *name, size_t size) {
    int count = 0;
    name[0] = '\0';
#ifdef _WIN32
    char pattern[MAX_PATH];
    WIN32_FIND_DATAA found;
    snprintf(pattern, sizeof pattern, "%s\\*", folder);
    HANDLE h = FindFirstFileA(pattern, &found);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        if (strcmp(found.cFileName, ".") && strcmp(found.cFileName, "..")) {
            ++count;
            snprintf(name, size, "%s", found.cFileName);
        }
    } while (FindNextFileA(h, &found));
    FindClose(h);
#else
    DIR *dir = opendir(folder);
    struct dirent *e;
    if (dir == NULL) return;
    while ((e = readdir(dir)) != NULL) {
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) {
            ++count;
            snprintf(name, size, "%s", e->d_name);
        }
    }
    closedir(dir);
#endif
    if (count != 1) name[0] = '\0';
}

int main(int argc, char **argv) {
    if (argc != 3) return fail("usage: foreign_host LIBRARY EMPTY-FOLDER");
    save_fn save = NULL;
#ifdef _WIN32
    HMODULE lib = LoadLibraryA(argv[1]);
    if (lib == NULL) return fail("LoadLibrary failed");
    save = (save_fn)(void (*)(void))GetProcAddress(lib, "SaveFile");
    if (save == NULL) return fail("no SaveFile by name");
    if ((save_fn)(void (*)(void))GetProcAddress(lib, MAKEINTRESOURCEA(1)) != save)
        return fail("ordinal 1 is not SaveFile");
    if (GetProcAddress(lib, MAKEINTRESOURCEA(2)) != NULL)
        return fail("ordinal 2 exists");
    const char sep = '\\';
#else
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) return fail(dlerror());
    *(void **)&save = dlsym(lib, "SaveFile");
    if (save == NULL) return fail("no SaveFile by name");
    const char sep = '/';
#endif
    int32_t r = save(42, "alpha", "beta", 1.5, -0.000001, 1.015625, 0.0625,
                     -2147483647 - 1, argv[2], "note");
    if (r != 0) return fail("the example call did not return 0");

    char name[512], path[1024], content[256];
    only_entry(argv[2], name, sizeof name);
    if (strncmp(name, "task_", 5) != 0 || strlen(name) != 23 ||
        strcmp(name + 19, ".dat") != 0)
        return fail("the folder does not hold exactly one task file");
    snprintf(path, sizeof path, "%s%c%s", argv[2], sep, name);
    FILE *f = fopen(path, "rb");
    if (f == NULL) return fail("cannot open the task file");
    size_t n = fread(content, 1, sizeof content, f);
    fclose(f);
    if (n != strlen(expected) || memcmp(content, expected, n) != 0)
        return fail("the task file does not hold the example line");

    /* The same name again, as a second host would meet it, and a missing folder. */
    char missing[1024];
    snprintf(missing, sizeof missing, "%s%cmissing", argv[2], sep);
    if (save(1, "", "", 0, 0, 0, 0, 0, missing, "") != 2)
        return fail("a missing folder did not give 2");
    printf("foreign_host: %s holds the example line\n", name);
    return 0;
}
