/* SPDX-License-Identifier: Apache-2.0 */
/* Every function of vesk/follow.h called from C through the header alone, with the bad
 * arguments each must refuse, and a follower opened, given a service, emptied and closed.
 * Nothing here needs a service to answer. */
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <vesk.h>
#include <vesk/follow.h>

static int failures = 0;

#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                \
    }                                                            \
  } while (0)

int main(void) {
  vesk_follower* f = NULL;
  vesk_follow_event ev;
  int32_t id = -7;
  char long_name[80];
  memset(long_name, 'x', 64);
  long_name[64] = '\0';

  CHECK(vesk_follow_open(NULL) == VESK_FOLLOW_INVALID);
  CHECK(vesk_follow_fd(NULL) == -1);
  CHECK(vesk_follow_add(NULL, "c/pd", 1, &id) == VESK_FOLLOW_INVALID);
  CHECK(vesk_follow_remove(NULL, 1) == VESK_FOLLOW_INVALID);
  CHECK(vesk_follow_next(NULL, &ev) == VESK_FOLLOW_INVALID);
  CHECK(vesk_follow_close(NULL) == VESK_FOLLOW_INVALID);

  CHECK(vesk_follow_open(&f) == VESK_FOLLOW_OK && f != NULL);
  if (f == NULL) return 1;
  CHECK(vesk_follow_fd(f) >= 0);
  CHECK(vesk_follow_next(f, NULL) == VESK_FOLLOW_INVALID);
  CHECK(vesk_follow_next(f, &ev) == VESK_FOLLOW_EMPTY);
  CHECK(vesk_follow_add(f, NULL, 1, &id) == VESK_FOLLOW_INVALID);
  CHECK(vesk_follow_add(f, "", 1, &id) == VESK_FOLLOW_INVALID);
  CHECK(vesk_follow_add(f, long_name, 1, &id) == VESK_FOLLOW_INVALID);
  CHECK(vesk_follow_add(f, "c/pd", 1, NULL) == VESK_FOLLOW_INVALID);
  CHECK(id == -7); /* written on success only */
  long_name[63] = '\0';
  CHECK(vesk_follow_add(f, long_name, 1, &id) == VESK_FOLLOW_OK && id > 0);
  CHECK(vesk_follow_remove(f, id) == VESK_FOLLOW_OK);
  CHECK(vesk_follow_remove(f, id) == VESK_FOLLOW_UNKNOWN);
  {
    struct pollfd p = {vesk_follow_fd(f), POLLIN, 0};
    CHECK(poll(&p, 1, 0) == 0); /* a removed service left nothing pending */
  }
  CHECK(vesk_follow_next(f, &ev) == VESK_FOLLOW_EMPTY);
  CHECK(vesk_follow_add(f, "c/other_pd", 1, &id) == VESK_FOLLOW_OK);
  CHECK(vesk_follow_close(f) == VESK_FOLLOW_OK);

  if (failures != 0) return 1;
  puts("follow c api: ok");
  return 0;
}
