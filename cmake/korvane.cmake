# Shared build helpers: dependencies found once, one precompiled header reused by every target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)

# GMime compiles with _LARGEFILE64_SOURCE; a precompiled header built without it is refused by every file that has
# it, so every file defines it and the one header serves them all.
add_compile_definitions(_LARGEFILE64_SOURCE)
# A designated initializer leaves the members it does not name to their defaults on purpose; GCC 12 warns about
# each of them.
add_compile_options(-Wno-missing-field-initializers)
# Each function in a section of its own, so that the release link can place the code a start runs side by side
# (src/app/CMakeLists.txt).
add_compile_options(-ffunction-sections)
# Position-independent throughout, the program included: it then holds no copies of the libraries' variables, which
# lets the window module's libraries look themselves up first (src/platform/linux/desktop_module.cpp). Nothing
# interposes the program's own functions, so they stay inlinable.
add_compile_options(-fPIC -fno-semantic-interposition)
# GCC 12 reports these from libstdc++'s own string, algorithm and optional code once it is inlined at -O2 (sizes
# near 2^63, "may overlap" on copies between distinct strings, an engaged optional's payload "maybe uninitialized"):
# false reports about library code, not about ours.
add_compile_options(-Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds -Wno-restrict
                    -Wno-maybe-uninitialized)

if(NOT TARGET kv_pch)
  add_library(kv_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(kv_pch PUBLIC fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
  # libsecret, GTK and PulseAudio compile with -pthread (it defines _REENTRANT); every target does the same,
  # so the shared precompiled header stays usable.
  target_compile_options(kv_pch PUBLIC -pthread)
  target_link_options(kv_pch PUBLIC -pthread)
  target_precompile_headers(kv_pch PUBLIC ${CMAKE_SOURCE_DIR}/cmake/pch.h)
endif()

# kv_library(name SOURCES a.cpp b.cpp LIBS x y)
function(kv_library name)
  cmake_parse_arguments(KV "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${KV_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC kv_pch ${KV_LIBS})
  target_precompile_headers(${name} REUSE_FROM kv_pch)
endfunction()

# kv_test(name SOURCES a_test.cpp LIBS lib) — one GoogleTest program, its tests discovered before they run.
function(kv_test name)
  cmake_parse_arguments(KV "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${KV_SOURCES})
  target_link_libraries(${name} PRIVATE ${KV_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM kv_pch)
  # The discovery script splits every list it is handed, escapes included, so each variable goes in a
  # property of its own: a semicolon would drop the second.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "KV_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
               ENVIRONMENT_MODIFICATION "KV_SOURCE_DIR=set:${CMAKE_SOURCE_DIR}")
endfunction()

# kv_fuzz(name SOURCES target.cpp LIBS lib) — build/bin/fuzz-<name> from a target defining
# LLVMFuzzerTestOneInput. Normally linked with our mutation driver (tests/fuzz/driver.cpp), which replays
# tests/fuzz/corpus/<name>/ and mutates tests/fuzz/seeds/<name>/; CTest runs it as fuzz_<name> for a few seconds
# with a fixed seed. With KV_LIBFUZZER (scripts/fuzz) it is linked with libFuzzer instead and not in CTest.
option(KV_LIBFUZZER "link the fuzz targets with libFuzzer (scripts/fuzz sets this)" OFF)
function(kv_fuzz name)
  cmake_parse_arguments(KV "" "" "SOURCES;LIBS" ${ARGN})
  set(target fuzz-${name})
  if(KV_LIBFUZZER)
    add_executable(${target} ${KV_SOURCES})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${target} ${KV_SOURCES} ${CMAKE_SOURCE_DIR}/tests/fuzz/driver.cpp)
    target_compile_definitions(${target} PRIVATE KV_FUZZ_NAME="${name}" KV_FUZZ_DIR="${CMAKE_SOURCE_DIR}/tests/fuzz")
    add_test(NAME fuzz_${name} COMMAND ${target} --seconds 3 --seed 1)
  endif()
  target_link_libraries(${target} PRIVATE ${KV_LIBS})
  target_precompile_headers(${target} REUSE_FROM kv_pch)
endfunction()

# kv_bench(name SOURCES a.cpp LIBS lib) — one benchmark program, build/bin/bench-<name>. scripts/bench builds
# the `benches` target and runs every program listed in build/bench/programs.txt, in the order they were added.
if(NOT TARGET benches)
  add_custom_target(benches)
endif()
function(kv_bench name)
  cmake_parse_arguments(KV "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(bench-${name} ${KV_SOURCES})
  target_link_libraries(bench-${name} PRIVATE ${KV_LIBS} kv_pch)
  target_include_directories(bench-${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench ${CMAKE_SOURCE_DIR}/src)
  target_precompile_headers(bench-${name} REUSE_FROM kv_pch)
  add_dependencies(benches bench-${name})
  set_property(TARGET benches APPEND PROPERTY KV_BENCH_PROGRAMS bench-${name})
endfunction()
