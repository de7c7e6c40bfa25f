# ARMv7-A Linux, tuned for the Cortex-A9: Thumb-2, hard-float calling
# convention on the VFPv3-D16 baseline (a Cortex-A9 may have no NEON), with
# Debian's arm-linux-gnueabihf cross compiler and C library. Programs built
# here run on this machine under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7-a)

set(TAVRIN_ARM_TRIPLE arm-linux-gnueabihf CACHE STRING "Cross toolchain prefix")
set(TAVRIN_ARM_SYSROOT /usr/${TAVRIN_ARM_TRIPLE} CACHE PATH
  "Where the target's C library lives, for qemu-arm -L")
# Debian's cross compiler does not tell CMake its multiarch triplet; the
# install's library directory under /usr is lib/<triplet>.
set(CMAKE_LIBRARY_ARCHITECTURE ${TAVRIN_ARM_TRIPLE})

find_program(TAVRIN_ARM_CC ${TAVRIN_ARM_TRIPLE}-gcc)
find_program(TAVRIN_ARM_CXX ${TAVRIN_ARM_TRIPLE}-g++)
if(NOT TAVRIN_ARM_CC OR NOT TAVRIN_ARM_CXX)
  message(FATAL_ERROR "${TAVRIN_ARM_TRIPLE}-gcc and -g++ not found "
    "(Debian: apt-get install g++-${TAVRIN_ARM_TRIPLE})")
endif()
set(CMAKE_C_COMPILER ${TAVRIN_ARM_CC})
set(CMAKE_CXX_COMPILER ${TAVRIN_ARM_CXX})

set(tavrin_arm_flags "-mcpu=cortex-a9 -mthumb -mfloat-abi=hard -mfpu=vfpv3-d16")
set(CMAKE_C_FLAGS_INIT "${tavrin_arm_flags}")
set(CMAKE_CXX_FLAGS_INIT "${tavrin_arm_flags}")

find_program(TAVRIN_QEMU_ARM qemu-arm)
if(NOT TAVRIN_QEMU_ARM)
  message(FATAL_ERROR "qemu-arm not found: the ARM tests run under it "
    "(Debian: apt-get install qemu-user)")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVRIN_QEMU_ARM} -L ${TAVRIN_ARM_SYSROOT})

set(CMAKE_FIND_ROOT_PATH ${TAVRIN_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages may also be installed outside the sysroot, under any prefix.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
