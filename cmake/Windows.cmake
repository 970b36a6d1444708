# Windows build: corvsetup.exe, a 64-bit console program that imports only
# Windows system DLLs, and the checks and end-to-end tests of the built exe.
enable_language(RC)

# Small and self-contained: no exception tables or type information, unused
# code dropped, symbols stripped, the C++ and GCC run-times linked in. Data
# is not split into sections: the linker gathers only ".bss" itself into the
# zero-filled section, so a split-off static buffer would be stored in the file.
# The same sources give the same bytes wherever they are built: no link time
# stamp in the header, and no build folder in the code (the step after the
# link makes the header's checksum fit the final bytes).
set(CORV_WINDOWS_COMPILE_OPTIONS -Os -ffunction-sections -fno-exceptions -fno-rtti
                                 "-ffile-prefix-map=${CMAKE_CURRENT_SOURCE_DIR}=.")
set(CORV_WINDOWS_LINK_OPTIONS -municode -mconsole -static -static-libgcc -static-libstdc++ -Wl,--gc-sections
                              -Wl,--no-insert-timestamp -s)

target_compile_options(corvsetup_tool PRIVATE ${CORV_WINDOWS_COMPILE_OPTIONS})
target_compile_definitions(corvsetup_tool PUBLIC UNICODE _UNICODE)

set(CORV_MANIFEST "${CMAKE_CURRENT_SOURCE_DIR}/res/corvsetup.manifest")
configure_file(res/corvsetup.rc.in corvsetup.rc @ONLY)

find_program(PYTHON3 python3 REQUIRED)
find_program(CORV_NM x86_64-w64-mingw32-nm REQUIRED)
find_program(CORV_STRIP x86_64-w64-mingw32-strip REQUIRED)

# Imports only libraries that Windows maps from its known-DLL list; the
# Restart Manager is loaded at run time from the system folder. The load
# configuration tells the loader to look for imports in the system folder
# only; the linker keeps the table, and the step after the link strips the
# image and points the load-configuration directory at the table.
add_executable(corvsetup src/driver/wmain.cpp src/platform/win32/binding.cpp src/platform/win32/load_config.cpp
                         "${CMAKE_CURRENT_BINARY_DIR}/corvsetup.rc")
set_source_files_properties("${CMAKE_CURRENT_BINARY_DIR}/corvsetup.rc" PROPERTIES OBJECT_DEPENDS "${CORV_MANIFEST}")
target_compile_options(corvsetup PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${CORV_WINDOWS_COMPILE_OPTIONS}>)
list(REMOVE_ITEM CORV_WINDOWS_LINK_OPTIONS -s)
target_link_options(corvsetup PRIVATE ${CORV_WINDOWS_LINK_OPTIONS} -Wl,--require-defined=_load_config_used)
list(APPEND CORV_WINDOWS_LINK_OPTIONS -s)
target_link_libraries(corvsetup PRIVATE corvsetup_tool advapi32 shlwapi shell32 ole32 oleaut32 rpcrt4)
# The step runs after every link, and a change to it links again.
set_target_properties(corvsetup PROPERTIES LINK_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/cmake/point_load_config.py")
add_custom_command(TARGET corvsetup POST_BUILD
                   COMMAND ${PYTHON3} "${CMAKE_CURRENT_SOURCE_DIR}/cmake/point_load_config.py"
                           $<TARGET_FILE:corvsetup> ${CORV_NM} ${CORV_STRIP}
                   VERBATIM)

# The custom actions through which a Windows Installer package runs the tool
# (README, WiX): they turn its exit code into the package's result and its
# request for a restart. Shipped beside corvsetup.exe for packagers.
add_library(corvsetup_msi SHARED packaging/msi/corvsetup_msi.cpp)
set_target_properties(corvsetup_msi PROPERTIES PREFIX "")
target_compile_options(corvsetup_msi PRIVATE ${CORV_WINDOWS_COMPILE_OPTIONS})
target_compile_definitions(corvsetup_msi PRIVATE UNICODE _UNICODE)
target_link_options(corvsetup_msi PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--gc-sections
                    -Wl,--no-insert-timestamp -s)
target_link_libraries(corvsetup_msi PRIVATE msi)

# Authenticode signing, when the packager gives a certificate and its key:
# the signed copies go to signed/, and the unsigned builds stay as they are,
# the artefacts that the reproducible-build check compares (removing the
# signature from a signed copy gives the unsigned build back, byte for byte).
set(CORV_SIGN_CERTIFICATE "" CACHE FILEPATH "Code-signing certificate (PEM or DER) for corvsetup.exe and corvsetup_msi.dll")
set(CORV_SIGN_KEY "" CACHE FILEPATH "The certificate's private key (PEM or DER, not encrypted)")
set(CORV_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamp server for the signatures; empty: none")
if(CORV_SIGN_CERTIFICATE OR CORV_SIGN_KEY)
  if(NOT EXISTS "${CORV_SIGN_CERTIFICATE}" OR NOT EXISTS "${CORV_SIGN_KEY}")
    message(FATAL_ERROR "Signing needs both CORV_SIGN_CERTIFICATE and CORV_SIGN_KEY, as existing files")
  endif()
  find_program(CORV_OSSLSIGNCODE osslsigncode REQUIRED)
  set(CORV_SIGNED)
  foreach(target corvsetup.exe corvsetup_msi.dll)
    set(signed "${CMAKE_CURRENT_BINARY_DIR}/signed/${target}")
    string(REGEX REPLACE "\\.(exe|dll)$" "" target "${target}")
    add_custom_command(
      OUTPUT "${signed}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/signed"
      COMMAND ${PYTHON3} "${CMAKE_CURRENT_SOURCE_DIR}/cmake/sign.py" "${CORV_OSSLSIGNCODE}" "${CORV_SIGN_CERTIFICATE}"
              "${CORV_SIGN_KEY}" "${CORV_SIGN_TIMESTAMP_URL}" $<TARGET_FILE:${target}> "${signed}"
      DEPENDS ${target} "${CORV_SIGN_CERTIFICATE}" "${CORV_SIGN_KEY}" "${CMAKE_CURRENT_SOURCE_DIR}/cmake/sign.py"
      COMMENT "Signing ${signed}"
      VERBATIM)
    list(APPEND CORV_SIGNED "${signed}")
  endforeach()
  add_custom_target(corvsetup_signed ALL DEPENDS ${CORV_SIGNED})
endif()

# The end-to-end runner, a small program that proves the driver, and the
# other small programs the cases use (every tests/e2e/*.cpp is one).
file(GLOB E2E_HELPERS CONFIGURE_DEPENDS tests/e2e/*.cpp)
foreach(helper_path ${E2E_HELPERS})
  get_filename_component(helper ${helper_path} NAME_WE)
  add_executable(e2e_${helper} ${helper_path})
  target_compile_options(e2e_${helper} PRIVATE ${CORV_WINDOWS_COMPILE_OPTIONS})
  target_compile_definitions(e2e_${helper} PRIVATE UNICODE _UNICODE)
  target_link_options(e2e_${helper} PRIVATE ${CORV_WINDOWS_LINK_OPTIONS})
  target_link_libraries(e2e_${helper} PRIVATE advapi32)
endforeach()
target_link_libraries(e2e_msi_query PRIVATE msi)

# Fixture files the end-to-end cases need beside the built programs.
include(cmake/E2eFixtures.cmake OPTIONAL)

enable_testing()
find_program(CORV_OBJDUMP x86_64-w64-mingw32-objdump REQUIRED)
set(CORV_TEST_ENVIRONMENT
  "CORV_BUILD_DIR=${CMAKE_CURRENT_BINARY_DIR}"
  "CORV_OBJDUMP=${CORV_OBJDUMP}"
  "CORV_E2E_PREFIX=${CMAKE_CURRENT_BINARY_DIR}/e2e-prefix"
  "PYTHONDONTWRITEBYTECODE=1")

add_test(NAME exe.image COMMAND ${PYTHON3} -m unittest -v test_image
         WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/tests/image")
set_tests_properties(exe.image PROPERTIES ENVIRONMENT "${CORV_TEST_ENVIRONMENT}")
# Builds the exe again from a copy of the sources, with no compiler cache; on
# its own, as its compilers would starve the Wine cases' processes.
add_test(NAME exe.reproducible COMMAND ${PYTHON3} -m unittest -v test_reproducible
         WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/tests/image")
set_tests_properties(exe.reproducible PROPERTIES ENVIRONMENT "${CORV_TEST_ENVIRONMENT}" TIMEOUT 1200 RUN_SERIAL TRUE)
# Signs the built programs with a throwaway certificate and runs the signed exe under Wine.
add_test(NAME exe.signing COMMAND ${PYTHON3} -m unittest -v test_signing
         WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/tests/image")
set_tests_properties(exe.signing PROPERTIES FIXTURES_REQUIRED e2e_prefix ENVIRONMENT "${CORV_TEST_ENVIRONMENT}")

# One prepared Wine prefix per test run; every case starts from a copy of it.
add_test(NAME e2e.prefix.prepare COMMAND ${PYTHON3} wine.py prepare "${CMAKE_CURRENT_BINARY_DIR}/e2e-prefix"
         WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e")
add_test(NAME e2e.prefix.remove COMMAND ${PYTHON3} wine.py remove "${CMAKE_CURRENT_BINARY_DIR}/e2e-prefix"
         WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e")
set_tests_properties(e2e.prefix.prepare PROPERTIES FIXTURES_SETUP e2e_prefix TIMEOUT 300
                                                   ENVIRONMENT "${CORV_TEST_ENVIRONMENT}")
set_tests_properties(e2e.prefix.remove PROPERTIES FIXTURES_CLEANUP e2e_prefix ENVIRONMENT "${CORV_TEST_ENVIRONMENT}")
# Last, after every test that ran Wine: no process of their sessions may be
# left running (a held file, Wine's services and desktop of a finished case).
# It names each one it finds, ends it and fails.
add_test(NAME e2e.sessions.ended COMMAND ${PYTHON3} wine.py sessions-ended
         WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e")
set_tests_properties(e2e.sessions.ended PROPERTIES FIXTURES_CLEANUP e2e_prefix ENVIRONMENT "${CORV_TEST_ENVIRONMENT}")

file(GLOB E2E_MODULES CONFIGURE_DEPENDS tests/e2e/test_*.py)
foreach(module_path ${E2E_MODULES})
  get_filename_component(module ${module_path} NAME_WE)
  string(REGEX REPLACE "^test_" "" name ${module})
  add_test(NAME e2e.${name} COMMAND ${PYTHON3} -m unittest -v ${module}
           WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e")
  set_tests_properties(e2e.${name} PROPERTIES FIXTURES_REQUIRED e2e_prefix TIMEOUT 600
                                                ENVIRONMENT "${CORV_TEST_ENVIRONMENT}")
endforeach()
# The differential run starts several Wine sessions of its own at once; with
# other modules beside it a 2-core machine starves their processes.
if(TEST e2e.differential)
  set_tests_properties(e2e.differential PROPERTIES RUN_SERIAL TRUE)
endif()
