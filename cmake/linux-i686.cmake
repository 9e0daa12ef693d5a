set(CMAKE_SYSTEM_PROCESSOR i686)
set(TASKDROP_CROSS_TRIPLE i686-linux-gnu)
set(TASKDROP_QEMU qemu-i386)
# Debian's own i386 libraries (multiarch): threads hang under qemu-i386 with
# the cross sysroot's C library.
set(TASKDROP_QEMU_ROOT /)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
