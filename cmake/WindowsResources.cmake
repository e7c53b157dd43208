# Windows resources of the programs people see: the icon, made at build time from the
# drawn pictures in resources/icons, the version information from ORVEX_CLIENT_VERSION
# and the application manifest (per-monitor DPI awareness, long paths, UTF-8 code page).
enable_language(RC)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(ORVEX_ICON_SIZES 16 24 32 48 64 128 256)
set(icon_pictures)
foreach(size ${ORVEX_ICON_SIZES})
    list(APPEND icon_pictures ${PROJECT_SOURCE_DIR}/resources/icons/icon-${size}.png)
endforeach()
set(ORVEX_WINDOWS_ICON ${PROJECT_BINARY_DIR}/generated/windows/orvex.ico)
add_custom_command(OUTPUT ${ORVEX_WINDOWS_ICON}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/generated/windows
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/make_ico.py ${ORVEX_WINDOWS_ICON} ${icon_pictures}
    DEPENDS ${icon_pictures} ${PROJECT_SOURCE_DIR}/cmake/make_ico.py
    COMMENT "Making the Windows icon from resources/icons"
    VERBATIM)
add_custom_target(orvex_windows_icon DEPENDS ${ORVEX_WINDOWS_ICON})

# orvex_windows_resource(<target> <description>): the icon, version and manifest for one program.
function(orvex_windows_resource target description)
    set(ORVEX_RC_DESCRIPTION "${description}")
    set(ORVEX_RC_INTERNAL "${target}")
    set(ORVEX_RC_FILENAME "${target}.exe")
    set(ORVEX_RC_ICON "${ORVEX_WINDOWS_ICON}")
    set(dir ${PROJECT_BINARY_DIR}/generated/windows/${target})
    set(ORVEX_RC_MANIFEST "${dir}/${target}.manifest")
    configure_file(${PROJECT_SOURCE_DIR}/cmake/orvex.manifest.in ${ORVEX_RC_MANIFEST} @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/windows_resource.rc.in ${dir}/${target}.rc @ONLY)
    target_sources(${target} PRIVATE ${dir}/${target}.rc)
    set_source_files_properties(${dir}/${target}.rc PROPERTIES OBJECT_DEPENDS "${ORVEX_WINDOWS_ICON};${ORVEX_RC_MANIFEST}")
    add_dependencies(${target} orvex_windows_icon)
    if(MSVC)
        # The manifest is in the resource; the linker must not add one of its own.
        target_link_options(${target} PRIVATE /MANIFEST:NO)
    endif()
endfunction()
