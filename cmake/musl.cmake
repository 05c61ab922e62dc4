# The program built against musl (Debian: musl-tools) by the host's g++:
#
#   cmake -S . -B build-musl --toolchain cmake/musl.cmake -DBUILD_TESTING=OFF
#
# musl's headers, start files and libraries come from the file musl-gcc
# hands the gcc driver; the kernel's headers, which musl does not carry,
# from a directory of links to the host's; libstdc++'s headers for the few
# templates the program takes (it links nothing of libstdc++, whose headers
# ask for glibc's version macro); and a static link, so that the program
# runs wherever it is copied.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER g++)

execute_process(COMMAND g++ -dumpmachine OUTPUT_VARIABLE gnu_triplet OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND g++ -dumpversion OUTPUT_VARIABLE gcc_major OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REPLACE "-gnu" "-musl" musl_triplet "${gnu_triplet}")
set(musl_gcc_file /usr/lib/${musl_triplet}/musl-gcc.specs)
if(NOT EXISTS ${musl_gcc_file})
  message(FATAL_ERROR "no ${musl_gcc_file}: the musl build needs musl-tools")
endif()

set(kernel_headers ${CMAKE_BINARY_DIR}/musl-kernel-headers)
file(MAKE_DIRECTORY ${kernel_headers})
foreach(link linux asm-generic)
  file(CREATE_LINK /usr/include/${link} ${kernel_headers}/${link} SYMBOLIC)
endforeach()
file(CREATE_LINK /usr/include/${gnu_triplet}/asm ${kernel_headers}/asm SYMBOLIC)

string(JOIN " " CMAKE_CXX_FLAGS_INIT
  -specs ${musl_gcc_file}
  -isystem /usr/include/c++/${gcc_major} -isystem /usr/include/${gnu_triplet}/c++/${gcc_major}
  "'-D__GLIBC_PREREQ(major,minor)=0'"
  -idirafter ${kernel_headers})
# The compile flags, musl's among them, stand on the link line too.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
