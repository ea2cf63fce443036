/* SPDX-License-Identifier: Apache-2.0 */
// What the tools' command lines share: numbers as the options take them, the usage error, and
// the three standard descriptors.
#ifndef VESK_TOOLS_CLI_H
#define VESK_TOOLS_CLI_H

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vesk_tools {

// An unsigned 32-bit number, decimal (a leading 0 too: 010 is ten, never octal) or hexadecimal
// after 0x, and nothing after it.
inline bool parse_u32(const char* text, uint32_t* out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* digits = hex ? text + 2 : text;
  if (!((*digits >= '0' && *digits <= '9') ||
        (hex && std::isxdigit(static_cast<unsigned char>(*digits))))) {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(digits, &end, hex ? 16 : 10);
  if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Writes "PROGRAM: MESSAGE" and the hint to --help on standard error; returns `status`.
inline int usage_error(const char* program, const std::string& message, int status) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program, message.c_str(), program);
  return status;
}

// A program started with standard input, output or error closed would have the next file it
// opens (a socket of the framework) there, and write its lines into it. Each closed one is
// held by /dev/null instead. Returns false when standard output was closed (or cannot be
// held), which the tools take as an output closed from the start.
inline bool hold_standard_descriptors() {
  bool output_open = true;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (fd == 1) output_open = false;
    // The lowest free descriptor: fd itself, since those below it are open by now.
    const int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd != fd && null_fd >= 0) close(null_fd);
  }
  return output_open;
}

}  // namespace vesk_tools

#endif  // VESK_TOOLS_CLI_H
