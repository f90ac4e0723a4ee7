# Compiler settings shared by every target of ours.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

# Warnings for our own code only (third-party headers come in as SYSTEM).
add_library(kavrel_warnings INTERFACE)
target_compile_options(kavrel_warnings INTERFACE -Wall -Wextra)
if(KAVREL_WERROR)
  target_compile_options(kavrel_warnings INTERFACE -Werror)
endif()

# Boost.Asio/Beast with g++ 12 and coroutines need <utility> seen first.
add_library(kavrel_asio INTERFACE)
target_compile_options(kavrel_asio INTERFACE -include utility)
target_compile_definitions(kavrel_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
