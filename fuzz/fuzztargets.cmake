# The fuzz targets' sources and libraries, shared by the libFuzzer build (fuzz/) and by
# the tests that replay kept inputs with an ordinary compiler (tests/reliability/).
set(NPDFAIBM_FUZZ_TARGETS catalog channel service_http service_pdf)
set(NPDFAIBM_FUZZ_DIR ${CMAKE_SOURCE_DIR}/fuzz)

function(npdfaibm_fuzz_target_setup target name)
    target_sources(${target} PRIVATE ${NPDFAIBM_FUZZ_DIR}/fuzz_${name}.cpp ${NPDFAIBM_FUZZ_DIR}/fuzzinput.h)
    target_include_directories(${target} PRIVATE ${NPDFAIBM_FUZZ_DIR})
    set_target_properties(${target} PROPERTIES AUTOMOC OFF)
    if(name STREQUAL "catalog")
        set(plugin_tests ${CMAKE_SOURCE_DIR}/tests/plugin)
        target_sources(${target} PRIVATE
            ${plugin_tests}/recordingpdfdocument.cpp
            ${plugin_tests}/recordingoutlinemanager.cpp)
        target_include_directories(${target} PRIVATE ${plugin_tests})
        target_link_libraries(${target} PRIVATE npdfaibookmark_core Qt5::Core)
    elseif(name STREQUAL "channel")
        target_link_libraries(${target} PRIVATE npdfaibookmark_core fakecopilot_control Qt5::Core)
    elseif(name STREQUAL "service_http")
        target_link_libraries(${target} PRIVATE aiservice_core PkgConfig::HTTPLIB Qt5::Core)
    elseif(name STREQUAL "service_pdf")
        target_link_libraries(${target} PRIVATE aiservice_core Qt5::Core)
    endif()
endfunction()
