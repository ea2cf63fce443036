vesk_add_test(NAME zarn_transport_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_support.cc ${CMAKE_CURRENT_LIST_DIR}/transport_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/transport_release_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/transport_hostile_test.cc
  LIBS zarn_cci zarn_encdec zarn_common_so zarn_headers)
