/* A host linked with the library at build time (the import library on
 * Windows), calling SaveFile through the header's declaration. Exits with
 * the call's result: linked_host FOLDER */
#include "taskdrop.h"

int main(int argc, char **argv) {
    if (argc != 2) return 3;
    return (int)SaveFile(42, "alpha", "beta", 1.5, -0.000001, 1.015625, 0.0625,
                         -2147483647 - 1, argv[1], "note");
}
