# PHOTO_INTAKE_FUZZ=ON (clang only; the `fuzz` preset) builds every library
# unit with libFuzzer's coverage and the sanitizers, and the fuzz targets in
# tests/fuzz against that library, so no unit can be left out of them.
option(PHOTO_INTAKE_FUZZ "Build the libFuzzer targets (clang)" OFF)
if(PHOTO_INTAKE_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "PHOTO_INTAKE_FUZZ needs clang++ (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
