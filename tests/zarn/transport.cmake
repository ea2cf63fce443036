# SPDX-License-Identifier: Apache-2.0
# The test service in a process of its own, which the connect and scale tests stop, kill or
# starve of descriptors.
add_executable(zarn_service_peer ${CMAKE_CURRENT_LIST_DIR}/service_peer.cc
  ${CMAKE_CURRENT_LIST_DIR}/transport_support.cc)
target_link_libraries(zarn_service_peer PRIVATE zarn_cci zarn_encdec zarn_common_so zarn_headers
  vesk_test_wire GTest::gtest Threads::Threads)

vesk_add_test(NAME zarn_transport_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_support.cc ${CMAKE_CURRENT_LIST_DIR}/transport_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/transport_release_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/transport_hostile_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/transport_scale_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/transport_connect_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/transport_backpressure_test.cc
  LIBS zarn_cci zarn_encdec zarn_common_so zarn_headers vesk_test_wire)
vesk_test_program(zarn_service_peer_bin zarn_service_peer)
target_compile_definitions(zarn_transport_test PRIVATE
  ZARN_SERVICE_PEER_BIN="${zarn_service_peer_bin}")
add_dependencies(zarn_transport_test zarn_service_peer)

# libzarn_cci.so exports exactly the names of its version script.
add_test(NAME zarn_cci_exports COMMAND ${PROJECT_SOURCE_DIR}/tests/check_exports.sh
  $<TARGET_FILE:zarn_cci> ${PROJECT_SOURCE_DIR}/platform/zarn/cci/zarn_cci.map)
set_tests_properties(zarn_cci_exports PROPERTIES TIMEOUT 60 ENVIRONMENT NM=${CMAKE_NM})

# The strict mode of the client library, in a program of its own: the mode is read once per
# process.
vesk_add_test(NAME zarn_transport_strict_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_support.cc
          ${CMAKE_CURRENT_LIST_DIR}/transport_strict_test.cc
  LIBS zarn_cci zarn_encdec zarn_common_so zarn_headers vesk_test_wire)
set_tests_properties(zarn_transport_strict_test PROPERTIES ENVIRONMENT ZARN_STRICT=1)

# The client's reader path without memory, in a program of its own: it replaces the
# non-throwing operator new, which a sanitizer's runtime replaces itself.
if(VESK_SANITIZE STREQUAL "")
  vesk_add_test(NAME zarn_transport_no_memory_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_support.cc
            ${CMAKE_CURRENT_LIST_DIR}/transport_no_memory_test.cc
    LIBS zarn_cci zarn_encdec zarn_common_so zarn_headers vesk_test_wire)
  set_target_properties(zarn_transport_no_memory_test PROPERTIES ENABLE_EXPORTS ON)
endif()
