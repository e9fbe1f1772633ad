# Writes the C source that puts a built module into another binary (the window's module into the executable, the
# web process's extension into the window's module): its bytes between two symbols and its build id (the hash of
# those bytes). The hash in the source's text makes a changed module a changed source, so no compiler cache hands
# back an object holding the old bytes. Run with -DMODULE=<file> -DOUT=<source> [-DNAME=<symbol prefix>].
if(NOT NAME)
  set(NAME kv_desktop_module)
endif()
file(SHA256 "${MODULE}" kv_hash)
string(SUBSTRING "${kv_hash}" 0 16 kv_id)
set(kv_text "/* Generated from ${MODULE}; build id ${kv_id}. */
__asm__(\".section .rodata.${NAME},\\\"a\\\"\\n\"
        \".global ${NAME}_start\\n\"
        \".global ${NAME}_end\\n\"
        \".balign 64\\n\"
        \"${NAME}_start:\\n\"
        \".incbin \\\"${MODULE}\\\"\\n\"
        \"${NAME}_end:\\n\"
        \".previous\\n\");
const char ${NAME}_id[] = \"${kv_id}\";
")
include("${CMAKE_CURRENT_LIST_DIR}/write_if_changed.cmake")
kv_write_if_changed("${OUT}" "${kv_text}")
