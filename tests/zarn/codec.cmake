# SPDX-License-Identifier: Apache-2.0
vesk_add_test(NAME zarn_codec_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_test.cc LIBS zarn_encdec zarn_common_so zarn_headers vesk_test_wire)
