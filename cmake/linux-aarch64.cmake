set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TASKDROP_CROSS_TRIPLE aarch64-linux-gnu)
set(TASKDROP_QEMU qemu-aarch64)
# The cross sysroot holds the run-time libraries.
set(TASKDROP_QEMU_ROOT /usr/aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
