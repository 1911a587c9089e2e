# Tests of the Windows build, run under wine64 (the toolchain's cross-compiling emulator).
# Only the test programs that need no POSIX support code are built; each runs as one
# CTest test, since a wine start costs seconds and per-case discovery would pay it twice.
enable_testing()
find_package(GTest REQUIRED)

add_library(quindle_test_support STATIC tests/support/test_env.cpp tests/support/test_env_win.cpp
            tests/support/images.cpp)
target_include_directories(quindle_test_support PUBLIC tests src)
target_link_libraries(quindle_test_support PUBLIC quindle_core GTest::gtest GTest::gmock)
target_compile_definitions(quindle_test_support PUBLIC
  QUINDLE_BINARY_DIR="${CMAKE_BINARY_DIR}" QUINDLE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  QUINDLE_PROGRAM_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")

# A wine prefix of the build's own, so the credential store and registry start empty.
set(QUINDLE_WINE_ENV "WINEPREFIX=${CMAKE_BINARY_DIR}/wine" "WINEDEBUG=-all")
add_test(NAME wine_prefix COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot -i)
set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine ENVIRONMENT "${QUINDLE_WINE_ENV}")

# The shared tests that run unchanged on Windows, and every Windows-only *_win_test.cpp.
# (The tools, process and agent tests run POSIX shell commands and fork; the Windows runner
# has its own test.)
set(QUINDLE_WINE_TESTS
  tests/core/agent/calc_test.cpp tests/core/agent/directives_test.cpp
  tests/core/base/json_test.cpp tests/core/base/markdown_test.cpp tests/core/base/text_test.cpp
  tests/core/engine/chunk_scan_test.cpp tests/core/engine/engine_test.cpp
  tests/core/platform/fileio_test.cpp tests/core/platform/output_capture_test.cpp
  tests/core/state/config_test.cpp tests/core/state/exporter_test.cpp tests/core/state/history_test.cpp
  tests/core/state/quota_test.cpp tests/core/state/docs_text_test.cpp)
file(GLOB_RECURSE QUINDLE_WIN_ONLY_TESTS CONFIGURE_DEPENDS tests/*_win_test.cpp)
foreach(src ${QUINDLE_WINE_TESTS} ${QUINDLE_WIN_ONLY_TESTS})
  get_filename_component(stem ${src} NAME_WE)
  string(REGEX REPLACE "_test$" "" stem ${stem})
  set(target core_${stem}_test)
  add_executable(${target} ${src})
  target_link_libraries(${target} PRIVATE quindle_test_support GTest::gtest_main)
  add_test(NAME wine_${stem} COMMAND ${target})
  set_tests_properties(wine_${stem} PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED wine
    ENVIRONMENT "${QUINDLE_WINE_ENV}")
endforeach()

# The scripted tool server, started by the long-lived child's tests and the tool server
# smoke run.
add_executable(mcp_fake_server tests/helpers/mcp_fake_server.cpp)
target_link_libraries(mcp_fake_server PRIVATE nlohmann_json::nlohmann_json)
add_dependencies(core_platform_win_test mcp_fake_server)

# The console end to end: quindle-cli.exe under wine against the stand-in platform, which
# runs natively (scripts/build-windows builds it and passes its path).
set(QUINDLE_HOST_DEVPLATFORM "" CACHE FILEPATH "A Linux build of quindle-devplatform for the console smoke test")
if(QUINDLE_HOST_DEVPLATFORM)
  add_executable(smoke_model tests/windows/smoke_model.cpp)
  target_link_libraries(smoke_model PRIVATE nlohmann_json::nlohmann_json)
  add_test(NAME wine_console_smoke
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/console_smoke.sh
      ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:quindle-cli> $<TARGET_FILE:smoke_model>
      ${QUINDLE_HOST_DEVPLATFORM})
  set_tests_properties(wine_console_smoke PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED wine
    ENVIRONMENT "${QUINDLE_WINE_ENV}")
  # The same with a tool server on standard input and output, one call through it.
  add_test(NAME wine_mcp_smoke
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/mcp_smoke.sh
      ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:quindle-cli> $<TARGET_FILE:mcp_fake_server>
      ${QUINDLE_HOST_DEVPLATFORM})
  set_tests_properties(wine_mcp_smoke PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED wine
    ENVIRONMENT "${QUINDLE_WINE_ENV}")
  # The desktop end to end, typed into on a private X display, at 96 dpi and at 150 %
  # scaling; the screenshots stay in desk-smoke/ and desk-smoke-144dpi/ of the build folder.
  if(TARGET quindle-desk)
    foreach(dpi 96 144)
      set(name wine_desk_smoke)
      set(shots ${CMAKE_BINARY_DIR}/desk-smoke)
      if(NOT dpi EQUAL 96)
        string(APPEND name _${dpi}dpi)
        string(APPEND shots -${dpi}dpi)
      endif()
      add_test(NAME ${name}
        COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/desk_smoke.sh
          ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:quindle-desk> ${CMAKE_BINARY_DIR}/lib
          ${QUINDLE_HOST_DEVPLATFORM} ${shots} ${dpi})
      set_tests_properties(${name} PROPERTIES TIMEOUT 400 FIXTURES_REQUIRED wine
        ENVIRONMENT "${QUINDLE_WINE_ENV}")
    endforeach()
  endif()
endif()

# Run alone: the process test counts the cmd.exe and tool server processes of the whole wine
# prefix, which other tests' commands change (the tool server smoke run counts servers too);
# and wine's credential enumeration overruns its buffer when another process adds a
# credential meanwhile (seen as a crash of the config test beside
# the console's smoke run), so the programs that use the credential store never overlap.
set(QUINDLE_WINE_ALONE wine_platform_win wine_config)
if(TARGET smoke_model)
  list(APPEND QUINDLE_WINE_ALONE wine_console_smoke wine_mcp_smoke)
endif()
if(TEST wine_desk_smoke)
  # The screen density is the wine prefix's: one desktop run at a time.
  list(APPEND QUINDLE_WINE_ALONE wine_desk_smoke wine_desk_smoke_144dpi)
endif()
set_tests_properties(${QUINDLE_WINE_ALONE} PROPERTIES RUN_SERIAL TRUE)
