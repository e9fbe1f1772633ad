# Writes the C source that puts the window's module into the executable: its bytes between two symbols and its
# build id (the hash of those bytes). The hash in the source's text makes a changed module a changed source, so
# no compiler cache hands back an object holding the old bytes. Run with -DMODULE=<file> -DOUT=<source>.
file(SHA256 "${MODULE}" kv_hash)
string(SUBSTRING "${kv_hash}" 0 16 kv_id)
set(kv_text "/* Generated from ${MODULE}; build id ${kv_id}. */
__asm__(\".section .rodata.kv_desktop_module,\\\"a\\\"\\n\"
        \".global kv_desktop_module_start\\n\"
        \".global kv_desktop_module_end\\n\"
        \".balign 64\\n\"
        \"kv_desktop_module_start:\\n\"
        \".incbin \\\"${MODULE}\\\"\\n\"
        \"kv_desktop_module_end:\\n\"
        \".previous\\n\");
const char kv_desktop_module_id[] = \"${kv_id}\";
")
include("${CMAKE_CURRENT_LIST_DIR}/write_if_changed.cmake")
kv_write_if_changed("${OUT}" "${kv_text}")
