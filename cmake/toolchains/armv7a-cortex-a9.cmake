# ARMv7-A Linux for the Cortex-A9 with Debian's arm-linux-gnueabihf GCC.
include(${CMAKE_CURRENT_LIST_DIR}/armv7a-cortex-a9-target.cmake)

find_program(TAVRIN_ARM_CC ${TAVRIN_ARM_TRIPLE}-gcc)
find_program(TAVRIN_ARM_CXX ${TAVRIN_ARM_TRIPLE}-g++)
if(NOT TAVRIN_ARM_CC OR NOT TAVRIN_ARM_CXX)
  message(FATAL_ERROR "${TAVRIN_ARM_TRIPLE}-gcc and -g++ not found "
    "(Debian: apt-get install g++-${TAVRIN_ARM_TRIPLE})")
endif()
set(CMAKE_C_COMPILER ${TAVRIN_ARM_CC})
set(CMAKE_CXX_COMPILER ${TAVRIN_ARM_CXX})
