# The layers of the source tree (layers.txt) and the include views that make
# the build enforce them.
#
# Every source includes our headers by their path from the top of the tree
# ("engine/api.h"). No target has the top of the tree on its include path:
# each library offers its headers through a view of its own in the build
# tree, build/include-views/<target>/<folder>/<header>, a symbolic link per
# header, and gives that view as its usage requirement. What a target can
# include is then exactly its own views and those of the libraries it links;
# an include of a higher layer, of another export or of the engine's
# internals from an export finds no file. scripts/layers checks what the
# build cannot (quotes, "../", a source in two targets) and, with
# --try-includes, that the views hold (CTest: layers.enforced).

set(JX3_LAYERS_FILE ${CMAKE_SOURCE_DIR}/layers.txt)
set(JX3_INCLUDE_VIEWS ${CMAKE_BINARY_DIR}/include-views)

# jx3_read_layers()
#
# Reads layers.txt into the lists JX3_PLUGIN_FOLDERS, JX3_HOST_FOLDERS and
# JX3_ABOVE_FOLDERS, lowest first, in the caller's scope. Every folder named
# must have a CMakeLists.txt: a folder that is missing or misspelt stops the
# configuration rather than leaving its library out.
function(jx3_read_layers)
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
        ${JX3_LAYERS_FILE})
    file(STRINGS ${JX3_LAYERS_FILE} lines)
    foreach(group plugin host above)
        set(folders_${group})
    endforeach()
    set(lineno 0)
    foreach(line IN LISTS lines)
        math(EXPR lineno "${lineno} + 1")
        string(REGEX REPLACE "#.*" "" line "${line}")
        string(STRIP "${line}" line)
        if(line STREQUAL "")
            continue()
        endif()
        if(NOT line MATCHES "^(plugin|host|above):(.*)$")
            message(FATAL_ERROR "layers.txt:${lineno}: expected \"plugin:\", \"host:\" or "
                "\"above:\" and folders, got \"${line}\"")
        endif()
        set(group ${CMAKE_MATCH_1})
        separate_arguments(folders UNIX_COMMAND "${CMAKE_MATCH_2}")
        if(NOT folders)
            message(FATAL_ERROR "layers.txt:${lineno}: a floor without folders")
        endif()
        foreach(folder IN LISTS folders)
            if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${folder}/CMakeLists.txt)
                message(FATAL_ERROR "layers.txt:${lineno}: ${folder}/CMakeLists.txt does not exist")
            endif()
            list(APPEND folders_${group} ${folder})
        endforeach()
    endforeach()
    set(JX3_PLUGIN_FOLDERS ${folders_plugin} PARENT_SCOPE)
    set(JX3_HOST_FOLDERS ${folders_host} PARENT_SCOPE)
    set(JX3_ABOVE_FOLDERS ${folders_above} PARENT_SCOPE)
endfunction()

# jx3_include_view(<target> <PUBLIC|PRIVATE|INTERFACE> <folder>
#                  [FILES <header>...] [EXCLUDE <header>...])
#
# Gives <target> a view of <folder>'s headers: by default every *.h and
# *.hpp of the folder and its sub-folders but tests/ (test code has views of
# its own); FILES names the only headers shown, EXCLUDE those left to
# another library of the same folder. Headers added later join the view at
# the next build (the folder is globbed again).
function(jx3_include_view target scope folder)
    cmake_parse_arguments(V "" "" "FILES;EXCLUDE" ${ARGN})
    set(src ${CMAKE_SOURCE_DIR}/${folder})
    if(NOT IS_DIRECTORY ${src})
        message(FATAL_ERROR "jx3_include_view(${target}): no folder ${folder}")
    endif()
    if(V_FILES)
        set(headers ${V_FILES})
    else()
        file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${src} ${src}/*.h ${src}/*.hpp)
        list(FILTER headers EXCLUDE REGEX "(^|/)tests/")
        if(V_EXCLUDE)
            list(REMOVE_ITEM headers ${V_EXCLUDE})
        endif()
    endif()
    set(root ${JX3_INCLUDE_VIEWS}/${target})
    # Made afresh at each configuration: a header removed from the folder
    # leaves no link behind.
    file(REMOVE_RECURSE ${root}/${folder})
    foreach(header IN LISTS headers)
        if(NOT EXISTS ${src}/${header})
            message(FATAL_ERROR "jx3_include_view(${target}): no header ${folder}/${header}")
        endif()
        get_filename_component(dir ${root}/${folder}/${header} DIRECTORY)
        file(MAKE_DIRECTORY ${dir})
        file(CREATE_LINK ${src}/${header} ${root}/${folder}/${header} SYMBOLIC)
    endforeach()
    target_include_directories(${target} ${scope} ${root})
endfunction()

# jx3_test_code_views()
#
# Gives every target defined in a folder of test code (tests/, or a
# folder's tests/) a view of that folder's headers: test code includes its
# own helpers freely. A helper that another folder's tests use too is a
# test-only library with a view of its own (jx3e2esupport, jx3_http_client,
# ...). Called once, after every folder is added.
function(jx3_test_code_views)
    set(dirs ${CMAKE_SOURCE_DIR})
    while(dirs)
        list(POP_FRONT dirs dir)
        get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
        list(APPEND dirs ${subdirs})
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
        if(NOT rel MATCHES "(^|/)tests(/|$)")
            continue()
        endif()
        get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
        foreach(target IN LISTS targets)
            get_target_property(type ${target} TYPE)
            if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
                jx3_include_view(${target} PRIVATE ${rel})
            endif()
        endforeach()
    endwhile()
endfunction()
