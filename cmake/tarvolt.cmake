# Folder-level build helpers. Sources are globbed so that adding a module means adding its two files.

# A nested folder (der/economics) gets a flat target name (tarvolt_der_economics): a target name holds no "/".
function(tarvolt_target_name folder out)
    string(REPLACE "/" "_" flat ${folder})
    set(${out} ${flat} PARENT_SCOPE)
endfunction()

function(tarvolt_library folder)
    cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp)
    tarvolt_target_name(${folder} flat)
    set(target tarvolt_${flat})
    if(sources)
        add_library(${target} STATIC ${sources})
        target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
        target_link_libraries(${target} PUBLIC ${ARG_DEPS})
        if(ARG_PRIVATE_DEPS)
            target_link_libraries(${target} PRIVATE ${ARG_PRIVATE_DEPS})
        endif()
    else()
        add_library(${target} INTERFACE)
        target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
        target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    endif()
endfunction()

# One GoogleTest executable per folder, with the shared fixtures of tests/support.
function(tarvolt_tests folder)
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*_test.cpp)
    if(NOT sources)
        return()
    endif()
    file(GLOB support CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
    tarvolt_target_name(${folder} flat)
    set(target ${flat}_tests)
    add_executable(${target} ${sources} ${support})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE tarvolt_${flat} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target} PRIVATE
        TARVOLT_TEST_DATA="${CMAKE_SOURCE_DIR}/tests/data"
        TARVOLT_SERVER_EXE="${CMAKE_BINARY_DIR}/bin/tarvoltnetwork")
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# Benchmarks build into one executable and never run under CTest.
function(tarvolt_benchmarks)
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*_bench.cpp)
    if(NOT sources)
        return()
    endif()
    add_executable(tarvolt_bench ${sources})
    target_include_directories(tarvolt_bench PRIVATE ${CMAKE_SOURCE_DIR}/bench ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(tarvolt_bench PRIVATE tarvolt_server tarvolt_protocol benchmark::benchmark_main)
    target_compile_definitions(tarvolt_bench PRIVATE
        TARVOLT_TEST_DATA="${CMAKE_SOURCE_DIR}/tests/data"
        TARVOLT_BENCH_DATA="${CMAKE_SOURCE_DIR}/bench/data"
        TARVOLT_SERVER_EXE="${CMAKE_BINARY_DIR}/bin/tarvoltnetwork")
    # The synthetic request as a file, for whole one-shot runs (bench/file_command.sh).
    add_executable(tarvolt_synthetic_request ${CMAKE_SOURCE_DIR}/bench/synthetic_request_main.cpp)
    target_link_libraries(tarvolt_synthetic_request PRIVATE tarvolt_core)
endfunction()
