# nlohmann/json's json.hpp defines its string literals ("..."_json and
# "..."_json_pointer) as inline functions, and g++ instantiates the whole parser
# and the JSON pointer for them in every unit that includes the header, used or
# not: 0.4 s of CPU per unit, a third of what an empty unit costs with our
# precompiled header. The package has no switch that leaves them out and our code
# uses neither, so we compile against a copy of json.hpp without them, written
# into the build folder at configure time and put first on every target's include
# path. Everything else of the package (json_fwd.hpp, the detail headers) still
# comes from the system. A json.hpp of another shape is used as it is.
#
# Included once the nlohmann_json package is found.

# The two parts taken out, word for word as in json.hpp 3.11.2: the literals and
# the using-declarations that make them global.
set(_kavrel_json_literals [=[
inline namespace literals
{
inline namespace json_literals
{

/// @brief user-defined string literal for JSON values
/// @sa https://json.nlohmann.me/api/basic_json/operator_literal_json/
JSON_HEDLEY_NON_NULL(1)
inline nlohmann::json operator "" _json(const char* s, std::size_t n)
{
    return nlohmann::json::parse(s, s + n);
}

/// @brief user-defined string literal for JSON pointer
/// @sa https://json.nlohmann.me/api/basic_json/operator_literal_json_pointer/
JSON_HEDLEY_NON_NULL(1)
inline nlohmann::json::json_pointer operator "" _json_pointer(const char* s, std::size_t n)
{
    return nlohmann::json::json_pointer(std::string(s, n));
}

}  // namespace json_literals
}  // namespace literals
]=])
set(_kavrel_json_global_literals [=[
#if JSON_USE_GLOBAL_UDLS
    using nlohmann::literals::json_literals::operator "" _json; // NOLINT(misc-unused-using-decls,google-global-names-in-headers)
    using nlohmann::literals::json_literals::operator "" _json_pointer; //NOLINT(misc-unused-using-decls,google-global-names-in-headers)
#endif
]=])

# kavrel_json_without_literals(<text> <out>): <text> (a json.hpp) without the
# literals; <out> is empty unless each part is found exactly once.
function(kavrel_json_without_literals text out)
  set(${out} "" PARENT_SCOPE)
  foreach(part _kavrel_json_literals _kavrel_json_global_literals)
    string(FIND "${text}" "${${part}}" first)
    string(FIND "${text}" "${${part}}" last REVERSE)
    if(first EQUAL -1 OR NOT first EQUAL last)
      return()
    endif()
    string(REPLACE "${${part}}" "" text "${text}")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(_kavrel_json_header "")
get_target_property(_kavrel_json_dirs nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
foreach(dir IN LISTS _kavrel_json_dirs CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
  if(EXISTS "${dir}/nlohmann/json.hpp")
    set(_kavrel_json_header "${dir}/nlohmann/json.hpp")
    break()
  endif()
endforeach()
set(_kavrel_json_copy_dir "${CMAKE_BINARY_DIR}/json-without-literals")
set(_kavrel_json_trimmed "")
if(_kavrel_json_header)
  # A new version of the package configures again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_kavrel_json_header}")
  file(READ "${_kavrel_json_header}" _kavrel_json_text)
  kavrel_json_without_literals("${_kavrel_json_text}" _kavrel_json_trimmed)
endif()
if(_kavrel_json_trimmed)
  file(MAKE_DIRECTORY "${_kavrel_json_copy_dir}/nlohmann")
  file(WRITE "${_kavrel_json_copy_dir}/json.hpp.new" "${_kavrel_json_trimmed}")
  # Rewritten only when it changes, so that configuring again rebuilds nothing.
  file(COPY_FILE "${_kavrel_json_copy_dir}/json.hpp.new" "${_kavrel_json_copy_dir}/nlohmann/json.hpp"
    ONLY_IF_DIFFERENT)
  file(REMOVE "${_kavrel_json_copy_dir}/json.hpp.new")
  include_directories(BEFORE SYSTEM "${_kavrel_json_copy_dir}")
else()
  message(STATUS "nlohmann/json.hpp (${_kavrel_json_header}) is not of the known shape: "
    "compiling against it as it is, string literals included")
  file(REMOVE_RECURSE "${_kavrel_json_copy_dir}")
endif()
