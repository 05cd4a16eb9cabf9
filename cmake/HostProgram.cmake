# jx3_host_program(<target>)
#
# Links the host layer (host/: zrnhost) into a program and exports it, with
# JsonCpp, to the plug-ins the program loads. Defined before any folder is
# added, so that the tests of a folder below host/ may be such programs too.
function(jx3_host_program target)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:zrnhost>)
    target_link_libraries(${target} PRIVATE zrnhost_headers)
    set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
    target_link_options(${target} PRIVATE -Wl,--no-as-needed)
    target_link_libraries(${target} PRIVATE PkgConfig::JSONCPP Threads::Threads ${CMAKE_DL_LIBS})
endfunction()
