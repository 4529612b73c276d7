# The product build: a static 32-bit ARM executable on musl, the small C
# library. armel EABI, soft float, ARMv5TE baseline, so that it runs on
# every 32-bit ARM Linux from ARMv5TE up, with or without VFP.
#
# Debian's armel cross compiler does the work; musl comes from
# musl-dev:armel (dpkg --add-architecture armel). C++ is kept to what
# needs no runtime: no exceptions, no RTTI, no iostreams, and libstdc++
# is never linked (only its header-only parts are used). The unit tests
# need the full C++ runtime and are built by arm-linux-gnueabi.cmake.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_ASM_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)

set(MUSL_LIB_DIR /usr/lib/arm-linux-musleabi)
set(MUSL_INCLUDE_DIR /usr/include/arm-linux-musleabi)
set(ARM_CROSS_INCLUDE_DIR /usr/arm-linux-gnueabi/include)
foreach(file ${MUSL_LIB_DIR}/libc.a ${MUSL_INCLUDE_DIR}/stdio.h)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing: dpkg --add-architecture armel "
                        "&& apt-get update && apt-get install musl-dev:armel")
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_C_COMPILER} -print-libgcc-file-name
                OUTPUT_VARIABLE LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE GCC_INCLUDE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpversion
                OUTPUT_VARIABLE GCC_MAJOR OUTPUT_STRIP_TRAILING_WHITESPACE)
set(LIBSTDCXX_INCLUDE_DIR ${ARM_CROSS_INCLUDE_DIR}/c++/${GCC_MAJOR})

# musl has no kernel headers of its own. The kernel's user-space headers
# (linux/, asm/, mtd/) come from the cross compiler's sysroot, through a
# folder that holds only them, so that no glibc header can stand in for
# a musl one.
set(KERNEL_UAPI_DIR ${CMAKE_BINARY_DIR}/kernel-uapi)
foreach(dir linux asm asm-generic mtd)
  if(NOT EXISTS "${KERNEL_UAPI_DIR}/${dir}")
    file(MAKE_DIRECTORY "${KERNEL_UAPI_DIR}")
    file(CREATE_LINK "${ARM_CROSS_INCLUDE_DIR}/${dir}"
         "${KERNEL_UAPI_DIR}/${dir}" SYMBOLIC)
  endif()
endforeach()

# The build and source folders may hold spaces: their paths are quoted
# inside the flags, which the build tool passes through a shell.
set(c_includes
    "-nostdinc -isystem ${MUSL_INCLUDE_DIR} -isystem ${GCC_INCLUDE_DIR} -idirafter \"${KERNEL_UAPI_DIR}\"")
# -Os code, each function and object in its own section for the linker's
# garbage collection, no position independence (static, not static-pie).
set(common "-fno-pie -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables -fno-unwind-tables")
set(CMAKE_C_FLAGS_INIT "${c_includes} ${common}")
set(CMAKE_ASM_FLAGS_INIT "${c_includes}")
set(CMAKE_CXX_FLAGS_INIT
    "-nostdinc -isystem ${LIBSTDCXX_INCLUDE_DIR} -isystem ${LIBSTDCXX_INCLUDE_DIR}/arm-linux-gnueabi -isystem ${MUSL_INCLUDE_DIR} -isystem ${GCC_INCLUDE_DIR} -idirafter \"${KERNEL_UAPI_DIR}\" -include \"${CMAKE_CURRENT_LIST_DIR}/musl/glibc_prereq.h\" ${common} -fno-exceptions -fno-rtti -fno-threadsafe-statics")

# Static, not PIE, no standard libraries from the driver (this keeps
# libstdc++ and glibc out): musl's start files and libc, and libgcc for
# the compiler's helpers (division, soft float).
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-static -no-pie -nostdlib -Wl,--gc-sections ${MUSL_LIB_DIR}/crt1.o ${MUSL_LIB_DIR}/crti.o")
foreach(lang C CXX ASM)
  set(CMAKE_${lang}_STANDARD_LIBRARIES
      "-Wl,--start-group ${MUSL_LIB_DIR}/libc.a ${LIBGCC} -Wl,--end-group ${MUSL_LIB_DIR}/crtn.o")
endforeach()

set(CMAKE_FIND_ROOT_PATH ${MUSL_LIB_DIR})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
