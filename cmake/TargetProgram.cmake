# jx3_target_program(<var> <target>)
#
# Sets <var> to a path from which a test can start <target>'s program as a
# process of its own. Natively that is the program itself. In a cross build
# it is a small script that runs the program under
# CMAKE_CROSSCOMPILING_EMULATOR: a test running under qemu-user cannot start
# another target program directly, since the build machine's kernel does not
# know the target's executables, but it can start the script, and the script
# execs qemu, so the process id, signals and exit status are the program's.
function(jx3_target_program var target)
    if(NOT CMAKE_CROSSCOMPILING OR NOT CMAKE_CROSSCOMPILING_EMULATOR)
        set(${var} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
        return()
    endif()
    set(command "exec")
    foreach(arg IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
        string(APPEND command " '${arg}'")
    endforeach()
    set(script ${CMAKE_BINARY_DIR}/target-programs/${target})
    set(${var} ${script} PARENT_SCOPE)
    # One script per program, however many suites ask for it.
    get_property(done GLOBAL PROPERTY JX3_TARGET_PROGRAMS)
    if(target IN_LIST done)
        return()
    endif()
    set_property(GLOBAL APPEND PROPERTY JX3_TARGET_PROGRAMS ${target})
    file(GENERATE OUTPUT ${script}
        CONTENT "#!/bin/sh\n${command} '$<TARGET_FILE:${target}>' \"$@\"\n"
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()

# jx3_process_suite(<target> PREFIX <test prefix> TIMEOUT <seconds>
#                   LABEL <label> SOURCES <sources...>)
#
# Its tests carry <label> and "process".
#
# A GoogleTest program that starts jx3-host and jx3-sim as processes (under
# the emulator in a cross build), with the end-to-end helpers linked in and
# the programs' paths compiled in. A suite that needs more adds it to
# <target> afterwards.
function(jx3_process_suite target)
    cmake_parse_arguments(S "" "PREFIX;TIMEOUT;LABEL" "SOURCES" ${ARGN})
    add_executable(${target} ${S_SOURCES})
    target_link_libraries(${target} PRIVATE jx3e2esupport jx3e2epaths
        GTest::gtest GTest::gtest_main PkgConfig::JSONCPP SQLite::SQLite3 jx3model)
    # The programs are defined in folders added later; CMake resolves the
    # names at generation.
    add_dependencies(${target} jx3-host jx3-sim jx3_50m)
    gtest_discover_tests(${target}
        DISCOVERY_MODE PRE_TEST
        TEST_PREFIX "${S_PREFIX}"
        PROPERTIES TIMEOUT ${S_TIMEOUT} LABELS ${S_LABEL})
    # Every such test also carries the label "process" (a list cannot pass
    # through the discovery's PROPERTIES), so that a run can take or leave
    # the process suites whatever their own labels.
    set(labels ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
    file(WRITE ${labels} "foreach(test IN LISTS ${target}_TESTS)\n"
        "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${S_LABEL};process\")\n"
        "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels})
endfunction()
