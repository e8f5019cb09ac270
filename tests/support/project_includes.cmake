# Include walks for the layout checks. Paths are relative to ROOT, the source tree.

# The project headers `file` includes directly: the quoted includes that name a file
# of the tree.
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

# Every project header `file` reaches, directly or through the headers it includes,
# each once.
function(reached_headers file out)
    project_includes("${file}" queue)
    set(seen "")
    while(queue)
        list(POP_FRONT queue header)
        if(header IN_LIST seen)
            continue()
        endif()
        list(APPEND seen "${header}")
        project_includes("${header}" more)
        list(APPEND queue ${more})
    endwhile()
    set(${out} "${seen}" PARENT_SCOPE)
endfunction()
