# SPDX-License-Identifier: Apache-2.0
# The codec's tests: both of its forms, and the names its library exports.
vesk_add_test(NAME zarn_codec_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_test.cc LIBS zarn_encdec_checked zarn_common_so zarn_headers vesk_test_wire)
vesk_add_test(NAME zarn_checked_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/checked_test.cc LIBS zarn_encdec_checked zarn_common_so zarn_headers vesk_test_wire)

# libzarn_encdec.so exports exactly the names of its version script.
add_test(NAME zarn_encdec_exports COMMAND ${PROJECT_SOURCE_DIR}/tests/check_exports.sh
  $<TARGET_FILE:zarn_encdec> ${PROJECT_SOURCE_DIR}/platform/zarn/encdec/zarn_encdec.map)
set_tests_properties(zarn_encdec_exports PROPERTIES TIMEOUT 60 ENVIRONMENT NM=${CMAKE_NM})
