# What both ARM toolchain files share: ARMv7-A Linux, tuned for the
# Cortex-A9: Thumb-2, hard-float calling convention on the VFPv3-D16
# baseline (a Cortex-A9 may have no NEON), against Debian's
# arm-linux-gnueabihf C library. Programs built here run on this machine
# under qemu-arm, where it is installed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7-a)

set(TAVRIN_ARM_TRIPLE arm-linux-gnueabihf CACHE STRING "Cross toolchain prefix")
set(TAVRIN_ARM_SYSROOT /usr/${TAVRIN_ARM_TRIPLE} CACHE PATH
  "Where the target's C library lives, for qemu-arm -L")
# Debian's cross compiler does not tell CMake its multiarch triplet; the
# install's library directory under /usr is lib/<triplet>.
set(CMAKE_LIBRARY_ARCHITECTURE ${TAVRIN_ARM_TRIPLE})

set(TAVRIN_TARGET_FLAGS "-mcpu=cortex-a9 -mthumb -mfloat-abi=hard -mfpu=vfpv3-d16"
  CACHE STRING "Code generation flags for the target")
set(CMAKE_C_FLAGS_INIT "${TAVRIN_TARGET_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${TAVRIN_TARGET_FLAGS}")

# Only the tests run ARM programs here: a build without them needs no
# emulator (the top-level project says so when tests are asked for).
find_program(TAVRIN_QEMU_ARM qemu-arm)
if(TAVRIN_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVRIN_QEMU_ARM} -L ${TAVRIN_ARM_SYSROOT})
endif()

set(CMAKE_FIND_ROOT_PATH ${TAVRIN_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages may also be installed outside the sysroot, under any prefix.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
