# The Windows build's tests, run by ctest under Wine (cmake/x86_64-w64-mingw32.cmake): the
# tests whose subject is the same on Windows, the programs started by them being the Windows
# ones, and the Linux server of a host build where a test needs one.
foreach(name TestCommandLine TestDecimal TestFingerprint TestDebugLog TestSettings)
    kavlink_test(${name} kavlink_core)
endforeach()
foreach(name TestEchoMemory TestTunnelLine TestWanStations)
    kavlink_test(${name} kavlink_relay)
endforeach()
kavlink_test(TestVerdict kavlink_relay orvane)
kavlink_test(TestOrvane kavlink_testsites)
kavlink_test(TestTcpClient kavlink_testsites)
kavlink_test(TestTunnelTls kavlink_testsites kavlink_testhub)
kavlink_test(TestStatusText kavlink_hub)
foreach(name TestTunnelHub TestTunnelLifecycle TestClockSteps)
    kavlink_test(${name} kavlink_testhub)
endforeach()
foreach(name TestGenericStringDlg TestLabel TestOptionsDlg TestStatusDlg TestSystemTray)
    kavlink_test(${name} kavlink_ui)
endforeach()

# The Windows rules themselves: paths, line ends, the mutex, socket options.
set(windows_dir ${CMAKE_CURRENT_SOURCE_DIR}/windows)
add_executable(TestWindowsPlatform ${windows_dir}/TestWindowsPlatform.cpp)
target_link_libraries(TestWindowsPlatform PRIVATE kavlink_app kavlink_testkit kavlink_warnings)
add_test(NAME TestWindowsPlatform COMMAND TestWindowsPlatform)
set_tests_properties(TestWindowsPlatform PROPERTIES ENVIRONMENT "${KAVLINK_TEST_ENVIRONMENT}"
                     TIMEOUT 300)

# Every test needs the Qt libraries and plugins beside it.
get_property(tests DIRECTORY PROPERTY TESTS)
foreach(name ${tests})
    add_dependencies(${name} kavlink_runtime)
endforeach()

# kavlink.exe under Wine and a Linux kavlink, through the Linux server, both ways, plain and over
# TLS.
add_test(NAME windows_relay
    COMMAND ${windows_dir}/relay_check.sh ${KAVLINK_HOST_BUILD} $<TARGET_FILE_DIR:kavlink>)
set_tests_properties(windows_relay PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)
