# SPDX-License-Identifier: Apache-2.0
# vesk_device_flags(TARGET...): compiles the targets' C++ as the device build does (Android.bp),
# without exceptions and without run-time type information, so that a `try`, a `throw`, a
# `dynamic_cast` or a `typeid` fails here as it would there. Given to everything that ships
# (libvesk.so, its interface definition, vesk-watch) and to the tests that Android.bp builds
# for the device.
#
# UndefinedBehaviorSanitizer's vptr check needs run-time type information, so the
# AddressSanitizer build (which carries UBSan) drops that one check on these targets and
# keeps the device's flags: the shipped code has no polymorphic class for it to check.
function(vesk_device_flags)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>
      $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>)
    if(VESK_SANITIZE STREQUAL "address")
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-sanitize=vptr>)
    endif()
  endforeach()
endfunction()
