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
add_custom_target(e2e_type_library ALL DEPENDS "${CORV_TEST_TYPE_LIBRARY}")
