# Host build: the tool's code against the simulated Windows, with its tests.
file(GLOB SIM_SOURCES CONFIGURE_DEPENDS src/platform/sim/*.cpp)
add_library(platform_sim STATIC ${SIM_SOURCES})
target_include_directories(platform_sim PUBLIC src)
target_link_libraries(corvsetup_tool PUBLIC platform_sim)

enable_testing()
if(CORV_FUZZ)
  include(cmake/Fuzz.cmake)
  return()
endif()

find_package(GTest REQUIRED)
include(GoogleTest)
file(GLOB UNIT_TEST_SOURCES CONFIGURE_DEPENDS tests/unit/*.cpp)
add_executable(unit_tests ${UNIT_TEST_SOURCES})
target_include_directories(unit_tests PRIVATE tests/unit)
target_link_libraries(unit_tests PRIVATE corvsetup_tool GTest::gtest GTest::gtest_main)
gtest_discover_tests(unit_tests DISCOVERY_TIMEOUT 60)

# The simulated side of the differential scenarios, which the windows preset
# compares with the same scenarios under Wine.
add_executable(differential_sim tests/differential/sim_runner.cpp)
target_link_libraries(differential_sim PRIVATE corvsetup_tool)

# Figures of the simulated runs (platform calls, pauses) for the benchmark.
if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/bench/CMakeLists.txt")
  add_subdirectory(bench)
endif()

add_test(NAME config.event_page_origin
         COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/config/event_page_origin_test.cmake)
