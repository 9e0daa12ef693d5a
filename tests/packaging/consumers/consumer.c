/* A host built against an installed taskdrop (linked at build time): writes
 * the example task into the empty folder FOLDER and checks the file.
 *   consumer FOLDER      exit 0 when the file holds the example line */
#include <taskdrop.h>

#include <dirent.h>
#include <stdio.h>
#include <string.h>

#if TASKDROP_VERSION_MAJOR != 1
#error "built against another major version"
#endif

int main(int argc, char **argv) {
    static const char expected[] =
        "42;alpha;beta;1.50000;0.00000;1.01563;0.063;-2147483648;note\r\n";
    if (argc != 2) return 3;
    if (SaveFile(42, "alpha", "beta", 1.5, -0.000001, 1.015625, 0.0625, -2147483647 - 1,
                 argv[1], "note") != TASKDROP_WRITTEN) {
        fprintf(stderr, "consumer: SaveFile did not write the task\n");
        return 1;
    }
    DIR *dir = opendir(argv[1]);
    struct dirent *e;
    char path[4096], content[256];
    size_t n = 0;
    int files = 0;
    while (dir != NULL && (e = readdir(dir)) != NULL) {
        if (strncmp(e->d_name, "task_", 5) != 0) continue;
        ++files;
        snprintf(path, sizeof path, "%s/%s", argv[1], e->d_name);
        FILE *f = fopen(path, "rb");
        if (f != NULL) {
            n = fread(content, 1, sizeof content, f);
            fclose(f);
        }
    }
    if (dir != NULL) closedir(dir);
    if (files != 1 || n != strlen(expected) || memcmp(content, expected, n) != 0) {
        fprintf(stderr, "consumer: the folder does not hold the example task\n");
        return 1;
    }
    printf("consumer: taskdrop %d.%d.%d wrote %s\n", TASKDROP_VERSION_MAJOR,
           TASKDROP_VERSION_MINOR, TASKDROP_VERSION_PATCH, path);
    return 0;
}
