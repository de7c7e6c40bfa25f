# ARMv7-A Linux for the Cortex-A9 with clang, linking with the cross
# binutils and the C library and GCC run-time files of Debian's
# arm-linux-gnueabihf toolchain, which clang finds by the target's name.
include(${CMAKE_CURRENT_LIST_DIR}/armv7a-cortex-a9-target.cmake)

find_program(TAVRIN_CLANG_CC clang)
find_program(TAVRIN_CLANG_CXX clang++)
find_program(TAVRIN_ARM_LD ${TAVRIN_ARM_TRIPLE}-ld)
if(NOT TAVRIN_CLANG_CC OR NOT TAVRIN_CLANG_CXX OR NOT TAVRIN_ARM_LD)
  message(FATAL_ERROR "clang, clang++ or ${TAVRIN_ARM_TRIPLE}-ld not found "
    "(Debian: apt-get install clang g++-${TAVRIN_ARM_TRIPLE})")
endif()
set(CMAKE_C_COMPILER ${TAVRIN_CLANG_CC})
set(CMAKE_CXX_COMPILER ${TAVRIN_CLANG_CXX})
set(CMAKE_C_COMPILER_TARGET ${TAVRIN_ARM_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${TAVRIN_ARM_TRIPLE})
# The cross binutils for everything else, as for the link: the LLVM tools
# CMake would find beside clang print some of what the tests read
# (build attributes, symbol tables) in forms of their own.
foreach(tool ar nm objcopy objdump ranlib readelf strip)
  string(TOUPPER ${tool} variable)
  find_program(CMAKE_${variable} ${TAVRIN_ARM_TRIPLE}-${tool})
endforeach()
