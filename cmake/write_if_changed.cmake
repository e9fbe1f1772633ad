# kv_write_if_changed(FILE TEXT): writes TEXT to FILE unless it holds it already, so that what is built from FILE
# is not rebuilt for an unchanged text. Included by the build's generator scripts (run with cmake -P).
function(kv_write_if_changed file text)
  set(old "")
  if(EXISTS "${file}")
    file(READ "${file}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${file}" "${text}")
  endif()
endfunction()
