# The Windows tier's tests: every test program runs under Wine, in a Wine prefix of the
# build's own, with Qt's DLLs and the mingw-w64 runtime on its search path.
set(ORVEX_WINE_TEST ${PROJECT_SOURCE_DIR}/cmake/wine-test.sh)
set(ORVEX_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)

set(dll_dirs ${ORVEX_WINDOWS_QT}/bin)
foreach(dll libstdc++-6.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(found "${found}" REALPATH)
    get_filename_component(found_dir "${found}" DIRECTORY)
    list(APPEND dll_dirs ${found_dir})
endforeach()
list(REMOVE_DUPLICATES dll_dirs)
string(JOIN ":" ORVEX_WINE_DLL_DIRS ${dll_dirs})

# Windows 10 and later ship bsdtar as System32\tar.exe, which the full-package update
# unpacks with; Wine ships none, so the prefix gets a stand-in that hands the work to
# the host's bsdtar (also on the search path as bsdtar.exe, for the publishing tool).
add_executable(wine_tar_standin ${PROJECT_SOURCE_DIR}/tests/support/WineTarStandIn_win.cpp)
set_target_properties(wine_tar_standin PROPERTIES OUTPUT_NAME tar)
target_link_options(wine_tar_standin PRIVATE -municode -static)

# What every program run under Wine gets.
set(ORVEX_WINE_ENV "WINEPREFIX=${ORVEX_WINEPREFIX}" "ORVEX_WINE_DLL_DIRS=${ORVEX_WINE_DLL_DIRS}"
    "ORVEX_SERVICE_LAUNCHER_SCRIPT=${PROJECT_SOURCE_DIR}/tests/support/service_launcher.py"
    "ORVEX_HOST_PYTHON=${Python3_EXECUTABLE}")

# One prefix for all, made before the first test, so that no two tests race to create it.
add_test(NAME wine_prefix COMMAND sh ${ORVEX_WINE_TEST} --setup)
set_tests_properties(wine_prefix PROPERTIES ENVIRONMENT "${ORVEX_WINE_ENV};ORVEX_WINE_TAR=$<TARGET_FILE:wine_tar_standin>"
    FIXTURES_SETUP orvex_wine SKIP_RETURN_CODE 77 TIMEOUT 300)
# The stand-in itself: arguments, paths, streams and exit code reach the host's bsdtar and back.
add_test(NAME wine_tar_standin COMMAND sh ${PROJECT_SOURCE_DIR}/tests/support/wine_tar_standin_check.sh)
set_tests_properties(wine_tar_standin PROPERTIES ENVIRONMENT "${ORVEX_WINE_ENV}" FIXTURES_REQUIRED orvex_wine
    SKIP_RETURN_CODE 77 TIMEOUT 120)
add_test(NAME wine_prefix_end COMMAND sh ${ORVEX_WINE_TEST} --cleanup)
set_tests_properties(wine_prefix_end PROPERTIES ENVIRONMENT "${ORVEX_WINE_ENV}" FIXTURES_CLEANUP orvex_wine TIMEOUT 60)

# orvex_wine_test(<name> COMMAND <program> [args...]): a test that runs a Windows program.
function(orvex_wine_test name)
    cmake_parse_arguments(arg "QTEST" "" "COMMAND" ${ARGN})
    if(arg_QTEST)
        add_test(NAME ${name} COMMAND sh ${ORVEX_WINE_TEST} --qtest ${arg_COMMAND})
    else()
        add_test(NAME ${name} COMMAND sh ${ORVEX_WINE_TEST} ${arg_COMMAND})
    endif()
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED orvex_wine SKIP_RETURN_CODE 77)
endfunction()
