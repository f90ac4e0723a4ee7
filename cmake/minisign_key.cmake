# kavrel_is_minisign_pubkey(<text> <out>): <out> is ON when <text> is the base64
# text of a minisign public key file.
# A minisign public key file is a comment line and the key line ("RW" and 54 more
# base64 characters). The comment's key id drops its leading zeros, so the file's
# length varies by a few characters: the key line is what is checked.
find_program(KAVREL_BASE64 base64 REQUIRED)
function(kavrel_is_minisign_pubkey text out)
  set(ok OFF)
  if("${text}" MATCHES "^[A-Za-z0-9+/]+=*$")
    set(file "${CMAKE_CURRENT_BINARY_DIR}/pubkey.b64")
    file(WRITE "${file}" "${text}")
    execute_process(COMMAND ${KAVREL_BASE64} -d "${file}" OUTPUT_VARIABLE decoded RESULT_VARIABLE rc ERROR_QUIET)
    file(REMOVE "${file}")
    if(rc EQUAL 0 AND "${decoded}" MATCHES "^untrusted comment: [^\n]*\nRW[A-Za-z0-9+/]+\n?$")
      string(REGEX MATCH "\nRW[A-Za-z0-9+/]+" key_line "${decoded}")
      string(LENGTH "${key_line}" key_len)
      if(key_len EQUAL 57)  # the new line, "RW" and 54 characters: 42 bytes
        set(ok ON)
      endif()
    endif()
  endif()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()
