# add_heap_allocator(<target> <cache variable> [TEST <name> [SOURCES <...>] [LIBS <...>]])
#
# Makes the interface target <target> that links the heap allocator named by the cache variable
# (tcmalloc, jemalloc, mimalloc or system: the C library's). A program that links <target> calls
# that allocator's malloc. The sanitizer build ignores the choice (ASan brings its own heap).
#
# With TEST, and when an allocator is linked, defines the unit test <name>: the process check of
# ormel/utils/tests/HeapTest.cpp (malloc is the linked allocator's, blocks of every size class
# round-trip), linked with <target> and LIBS as the program is, plus any SOURCES of its own.
function(add_heap_allocator target variable)
  cmake_parse_arguments(H "" "TEST" "SOURCES;LIBS" ${ARGN})
  set(choice "${${variable}}")
  add_library(${target} INTERFACE)
  set(library "")
  if(SANITIZE)
    if(NOT choice STREQUAL "system")
      message(STATUS "${variable}=${choice} ignored in the sanitizer build (the C library's heap, replaced by ASan)")
    endif()
  elseif(choice STREQUAL "tcmalloc")
    if(NOT TARGET PkgConfig::TCMALLOC)
      pkg_check_modules(TCMALLOC REQUIRED IMPORTED_TARGET GLOBAL libtcmalloc_minimal)
    endif()
    target_link_libraries(${target} INTERFACE PkgConfig::TCMALLOC)
    set(library libtcmalloc_minimal.so)
  elseif(choice STREQUAL "jemalloc")
    if(NOT TARGET PkgConfig::JEMALLOC)
      pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET GLOBAL jemalloc)
    endif()
    target_link_libraries(${target} INTERFACE PkgConfig::JEMALLOC)
    set(library libjemalloc.so)
  elseif(choice STREQUAL "mimalloc")
    find_package(mimalloc REQUIRED)
    target_link_libraries(${target} INTERFACE mimalloc)
    set(library libmimalloc.so)
  elseif(NOT choice STREQUAL "system")
    message(FATAL_ERROR "${variable} must be tcmalloc, jemalloc, mimalloc or system, not \"${choice}\"")
  endif()
  if(H_TEST AND library)
    add_gtest(${H_TEST} LABELS unit SOURCES ${PROJECT_SOURCE_DIR}/ormel/utils/tests/HeapTest.cpp ${H_SOURCES}
              LIBS ormel::utils ${H_LIBS} ${target})
    target_compile_definitions(${H_TEST} PRIVATE HEAP_LIBRARY="${library}")
  endif()
endfunction()
