cmake_policy(SET CMP0057 NEW)
# Fails when the folder layout stops saying what depends on what:
# - nothing in the extractor's folders ${EXTRACTOR_FOLDERS} reaches a header of the
#   viewer's folders ${VIEWER_FOLDERS}, directly or through the project headers it
#   includes: the mesh tool carries none of the viewer;
# - of the sources in ${SOURCE_FOLDERS} and support/, only the files that hold the
#   functions reading the one view state record include app/view_state.h.
include("${CMAKE_CURRENT_LIST_DIR}/project_includes.cmake")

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
if(NOT SOURCE_FOLDERS OR NOT VIEWER_FOLDERS OR NOT EXTRACTOR_FOLDERS)
    message(FATAL_ERROR "the folder lists were not passed")
endif()
set(library_folders ${SOURCE_FOLDERS} support)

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
        if(NOT folder IN_LIST EXTRACTOR_FOLDERS)
            continue()
        endif()
        reached_headers("${file}" reached)
        foreach(header IN LISTS reached)
            string(REGEX REPLACE "/.*" "" header_folder "${header}")
            if(header_folder IN_LIST VIEWER_FOLDERS)
                list(APPEND bad "${file} reaches ${header}")
            endif()
        endforeach()
    endforeach()
endforeach()
if(bad)
    list(JOIN bad "\n  " report)
    message(FATAL_ERROR "The layout is broken:\n  ${report}")
endif()
message(STATUS "${checked} source files keep to the layout")
