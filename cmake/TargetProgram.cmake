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
