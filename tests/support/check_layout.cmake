cmake_policy(SET CMP0057 NEW)
# Fails when the folder layout stops saying what depends on what:
# - nothing in tools/, extract/ or volume/ reaches a header of app/, directly or
#   through the project headers it includes: the mesh tool carries none of the viewer;
# - of the sources outside tests/, only the files that hold the functions reading the
#   one view state record include app/view_state.h.
set(record_readers
    app/view_state.cpp
    app/key_commands.h
    app/startup.cpp
    app/frame.cpp
    app/keyboard.cpp
    field/march.cpp
    mc/draw_triangles.cpp
    voxel/voxel_view.cpp
    trackball/trackball.cpp
    lighting/lights.cpp
)
set(library_folders app field mc voxel trackball lighting tools extract volume support)
set(free_folders tools extract volume)

function(project_includes file out)
    file(STRINGS "${ROOT}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    set(found "")
    foreach(line IN LISTS lines)
        if(line MATCHES "\"([^\"]+)\"" AND EXISTS "${ROOT}/${CMAKE_MATCH_1}")
            list(APPEND found "${CMAKE_MATCH_1}")
        endif()
    endforeach()
    set(${out} "${found}" PARENT_SCOPE)
endfunction()

set(bad "")
set(checked 0)
foreach(folder IN LISTS library_folders)
    file(GLOB_RECURSE sources RELATIVE "${ROOT}" "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.cpp")
    foreach(file IN LISTS sources)
        math(EXPR checked "${checked} + 1")
        project_includes("${file}" direct)
        if("app/view_state.h" IN_LIST direct AND NOT file IN_LIST record_readers)
            list(APPEND bad "${file} includes app/view_state.h but reads no view state")
        endif()
        if(NOT folder IN_LIST free_folders)
            continue()
        endif()
        # Everything the file reaches through project headers.
        set(seen "")
        set(queue ${direct})
        while(queue)
            list(POP_FRONT queue header)
            if(header IN_LIST seen)
                continue()
            endif()
            list(APPEND seen "${header}")
            if(header MATCHES "^app/")
                list(APPEND bad "${file} reaches ${header}")
            endif()
            project_includes("${header}" more)
            list(APPEND queue ${more})
        endwhile()
    endforeach()
endforeach()
if(bad)
    list(JOIN bad "\n  " report)
    message(FATAL_ERROR "The layout is broken:\n  ${report}")
endif()
message(STATUS "${checked} source files keep to the layout")
