/* SPDX-License-Identifier: Apache-2.0 */
// The modes of a runtime directory in which another user could plant a socket. The framework
// refuses each as unsafe; the transport's tests and the library's security tests both try
// them, each at its own layer.
#ifndef VESK_TESTS_UNSAFE_MODES_H
#define VESK_TESTS_UNSAFE_MODES_H

#include <sys/types.h>

namespace test_unsafe {

struct DirMode {
  const char* why;
  mode_t mode;
};

inline constexpr DirMode kUnsafeDirModes[] = {
    {"group-writable", 0770},
    {"world-writable", 0707},
    {"world-writable with the sticky bit", 01777},
};

}  // namespace test_unsafe

#endif  // VESK_TESTS_UNSAFE_MODES_H
