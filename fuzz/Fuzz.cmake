# Fuzz targets of parsers that read outside input (see fuzz/README.md).
#
# add_fuzz_target(<Name> SOURCES <...> LIBS <...> [CORPUS <dir>] [CRASHES <dir>])
#
# <Name>: the target's name, "<Name>Fuzz" by convention (GatewayCodecFuzz). SOURCES hold
# one definition of LLVMFuzzerTestOneInput. CORPUS defaults to fuzz/corpus/<Name> and CRASHES
# to fuzz/crashes/<Name>, both beside the calling CMakeLists.txt.
#
# FUZZ=ON (clang only): builds <Name> as a libFuzzer program with ASan and UBSan and lists it
# in <build>/fuzz-targets.txt, which scripts/fuzz.sh reads.
# Otherwise: builds <Name>Replay, the same target function behind a driver that feeds it
# every file of the corpus and of the saved crashes, and registers it as a "unit" test.
option(FUZZ "Build the libFuzzer targets (clang, ASan and UBSan): cmake --build <dir> --target fuzz_targets" OFF)

set(PLATFORM_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
if(FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "FUZZ=ON needs clang: configure with CC=clang CXX=clang++")
  endif()
  # Everything linked into a target is instrumented for coverage and checked by the sanitizers.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  file(WRITE ${PROJECT_BINARY_DIR}/fuzz-targets.txt "")
  add_custom_target(fuzz_targets)
endif()

function(add_fuzz_target name)
  cmake_parse_arguments(F "" "CORPUS;CRASHES" "SOURCES;LIBS" ${ARGN})
  if(NOT F_CORPUS)
    set(F_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  endif()
  if(NOT F_CRASHES)
    set(F_CRASHES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/crashes/${name})
  endif()
  if(NOT IS_DIRECTORY ${F_CORPUS})
    message(FATAL_ERROR "add_fuzz_target(${name}): seed corpus ${F_CORPUS} is missing")
  endif()
  if(FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_targets ${name})
    # One line per target: name, program, corpus, crashes (tab-separated).
    file(APPEND ${PROJECT_BINARY_DIR}/fuzz-targets.txt
         "${name}\t${CMAKE_CURRENT_BINARY_DIR}/${name}\t${F_CORPUS}\t${F_CRASHES}\n")
    return()
  endif()
  set(exe ${name}Replay)
  add_executable(${exe} ${F_SOURCES} ${PLATFORM_FUZZ_DIR}/Replay.cpp)
  target_link_libraries(${exe} PRIVATE ${F_LIBS})
  add_test(NAME ${exe} COMMAND ${exe} ${F_CORPUS} ${F_CRASHES})
  set_tests_properties(${exe} PROPERTIES LABELS unit TIMEOUT 120
                       ENVIRONMENT "PLATFORM_BUILD_DIR=${PROJECT_BINARY_DIR}")
  set_property(GLOBAL APPEND PROPERTY PLATFORM_UNIT_TESTS ${exe})
endfunction()
