# Compiler settings shared by every target of ours.
find_program(CCACHE_PROGRAM ccache)
# A launcher given at configure time (-DCMAKE_CXX_COMPILER_LAUNCHER=...) wins.
# ccache caches the units that use a precompiled header only with this
# sloppiness (the header's macros and time stamps then stay out of the key).
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros;${CCACHE_PROGRAM}")
endif()

# LLVM's linker links our two hundred programs in a fifth of the GNU linker's
# time; without it the default linker serves.
find_program(KAVREL_LLD ld.lld)
if(KAVREL_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Each test program links the engine statically, and its debug information is
# mostly the names of every function it holds: 200 MB a program, 20 GB a build,
# more than a build machine's disk may have free. Compressed when linked they
# take a quarter of that, at no cost to the link; debuggers read them as they are.
add_link_options(-Wl,--compress-debug-sections=zlib)

# g++ collects its garbage each time its heap grows by a third past a few
# megabytes, which took a tenth to a fifth of a unit's time here. Collecting
# from half a gigabyte on, once the heap has tripled, makes the build a fifth
# cheaper for about a third more memory per compiler (1.2 GB at most).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(--param=ggc-min-expand=200 --param=ggc-min-heapsize=524288)
endif()

# Warnings for our own code only (third-party headers come in as SYSTEM).
add_library(kavrel_warnings INTERFACE)
target_compile_options(kavrel_warnings INTERFACE -Wall -Wextra)
if(KAVREL_WERROR)
  target_compile_options(kavrel_warnings INTERFACE -Werror)
endif()

# Boost.Asio/Beast with g++ 12 and coroutines need <utility> seen first. A
# target whose precompiled header starts with <utility> sets KAVREL_PCH_FIRST
# instead: g++ uses a precompiled header only when nothing was read before it.
add_library(kavrel_asio INTERFACE)
target_compile_options(kavrel_asio INTERFACE "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:KAVREL_PCH_FIRST>>>:SHELL:-include utility>")
target_compile_definitions(kavrel_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)

# Debug information of optimised builds: line tables and function names (-g1)
# serve back traces and profilers at a third less compile time and memory than
# full information; a Debug build still has everything.
set(KAVREL_DEBUG_INFO "-g1" CACHE STRING "Debug information option of RelWithDebInfo builds")
add_compile_options("$<$<CONFIG:RelWithDebInfo>:${KAVREL_DEBUG_INFO}>")

# Unity builds: the sources of one target compile in batches, each batch as one
# unit, so the heavy headers (Asio, nlohmann, GoogleTest) and their templates
# are parsed and instantiated once per batch instead of once per file.
# Each unit also pays a fixed cost (loading the precompiled header, the code the
# headers force into every unit). A test unit (-Og) is mostly that cost, so the
# test programs compile in batches of 16: a tenth less compile time than in
# batches of 8, for units of 45 s at most. A unit of the product (-O2) is mostly
# its own code: bigger batches saved next to nothing there, made its longest
# units half as long again and, at 24, let g++ see through enough calls to warn
# about values it wrongly takes for uninitialised. kavrel_unity_batches()
# (cmake/helpers.cmake) fills each target's batches evenly.
set(CMAKE_UNITY_BUILD ${KAVREL_UNITY})
set(KAVREL_UNITY_BATCH 8 CACHE STRING "Sources per unity batch of the product's libraries and programs")
set(KAVREL_TEST_UNITY_BATCH 16 CACHE STRING "Sources per unity batch of the test programs")
set(CMAKE_UNITY_BUILD_BATCH_SIZE ${KAVREL_UNITY_BATCH})
if(KAVREL_UNITY)
  # Types of one file's anonymous namespace then look, to g++, like types of a
  # header: its warning about them means nothing here.
  add_compile_options(-Wno-subobject-linkage)
endif()
