# The type library that the end-to-end cases place beside corvsetup.exe, made
# from an IDL of our own. It is built for Win64, as a 64-bit product's library
# is: the system registers a library under the platform the file itself names,
# so its registration is under win64.
find_program(CORV_WIDL x86_64-w64-mingw32-widl REQUIRED)

set(CORV_TEST_IDL "${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/fixtures/corvane.idl")
set(CORV_TEST_TYPE_LIBRARY "${CMAKE_CURRENT_BINARY_DIR}/Corvane.tlb")
add_custom_command(
  OUTPUT "${CORV_TEST_TYPE_LIBRARY}"
  COMMAND "${CORV_WIDL}" -t --win64 -o "${CORV_TEST_TYPE_LIBRARY}" "${CORV_TEST_IDL}"
  DEPENDS "${CORV_TEST_IDL}"
  COMMENT "Building the end-to-end type library Corvane.tlb"
  VERBATIM)

# Libraries that are not the product's: one with the system's OLE Automation
# library identity, and two with the product's identity declaring the system's
# interfaces, recorded with and without a TypeLib subkey.
set(CORV_FOREIGN_TYPE_LIBRARIES)
foreach(name IN ITEMS system_identity system_interfaces system_persist_file)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${name}.tlb")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CORV_WIDL}" -t --win64 -o "${output}" "${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/fixtures/${name}.idl"
    DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/fixtures/${name}.idl"
    COMMENT "Building the end-to-end type library ${name}.tlb"
    VERBATIM)
  list(APPEND CORV_FOREIGN_TYPE_LIBRARIES "${output}")
endforeach()
add_custom_target(e2e_type_library ALL DEPENDS "${CORV_TEST_TYPE_LIBRARY}" ${CORV_FOREIGN_TYPE_LIBRARIES})

# A library that leaves a marker whenever it is loaded; the cases plant copies
# of it beside the tool under the names of libraries Windows may look for.
add_library(e2e_planted SHARED tests/e2e/fixtures/planted.cpp)
set_target_properties(e2e_planted PROPERTIES PREFIX "" OUTPUT_NAME e2e_planted)
target_compile_options(e2e_planted PRIVATE ${CORV_WINDOWS_COMPILE_OPTIONS})
target_compile_definitions(e2e_planted PRIVATE UNICODE _UNICODE)
target_link_options(e2e_planted PRIVATE -static -static-libgcc -s)

# The tests' own Restart Manager, which a case installs in its prefix's
# system32 in place of Wine's: it lists, ends and starts again the
# applications of tests/e2e/app.cpp.
add_library(e2e_rstrtmgr SHARED tests/e2e/fixtures/rstrtmgr.cpp tests/e2e/fixtures/rstrtmgr.def)
set_target_properties(e2e_rstrtmgr PROPERTIES PREFIX "" OUTPUT_NAME rstrtmgr)
target_compile_options(e2e_rstrtmgr PRIVATE ${CORV_WINDOWS_COMPILE_OPTIONS})
target_compile_definitions(e2e_rstrtmgr PRIVATE UNICODE _UNICODE)
target_link_options(e2e_rstrtmgr PRIVATE -static -static-libgcc -static-libstdc++ -s)

# The product's libraries in the cases that run applications: one real DLL
# that a case copies under each name and stamps with a version, so that a
# process loading it can tell which copy it got.
add_library(e2e_library SHARED tests/e2e/fixtures/library.cpp)
set_target_properties(e2e_library PROPERTIES PREFIX "" OUTPUT_NAME e2e_library)
target_compile_options(e2e_library PRIVATE ${CORV_WINDOWS_COMPILE_OPTIONS})
target_link_options(e2e_library PRIVATE -static -static-libgcc -s)
