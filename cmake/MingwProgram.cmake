# orvex_mingw_program(<output.exe> FLAGS ... SOURCES ... [LIBS ...] [DEPENDS ...])
#
# A Win32 program cross-compiled with mingw-w64 inside a native build (ORVEX_MINGW_CXX):
# each source compiled on its own, through the build's ccache when it has one, then
# linked. One compile per source lets the build run them side by side and lets ccache
# keep each; a single compile-and-link command of every source could do neither.
# FLAGS go to the compiles and the link, LIBS (without -l) to the link; DEPENDS are
# files the compiles wait for, such as generated headers.
function(orvex_mingw_program output)
    cmake_parse_arguments(arg "" "" "FLAGS;SOURCES;LIBS;DEPENDS" ${ARGN})
    get_filename_component(name ${output} NAME_WE)
    get_filename_component(dir ${output} DIRECTORY)
    set(objects_dir ${dir}/${name}.objects)
    set(launcher)
    if("$CACHE{CMAKE_CXX_COMPILER_LAUNCHER}" MATCHES "ccache")
        set(launcher $CACHE{CMAKE_CXX_COMPILER_LAUNCHER})
    endif()
    set(objects)
    foreach(source ${arg_SOURCES})
        file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
        string(MAKE_C_IDENTIFIER "${relative}" stem)
        set(object ${objects_dir}/${stem}.o)
        add_custom_command(OUTPUT ${object}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${objects_dir}
            COMMAND ${launcher} ${ORVEX_MINGW_CXX} ${arg_FLAGS} -MD -MF ${object}.d -c ${source} -o ${object}
            DEPENDS ${source} ${arg_DEPENDS}
            DEPFILE ${object}.d
            COMMENT "Cross-compiling ${relative} for ${name}.exe"
            VERBATIM)
        list(APPEND objects ${object})
    endforeach()
    list(TRANSFORM arg_LIBS PREPEND -l)
    add_custom_command(OUTPUT ${output}
        COMMAND ${ORVEX_MINGW_CXX} ${arg_FLAGS} ${objects} -o ${output} ${arg_LIBS}
        DEPENDS ${objects}
        COMMENT "Linking the Win32 ${name}.exe"
        VERBATIM)
endfunction()
