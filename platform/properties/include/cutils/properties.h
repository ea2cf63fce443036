/* SPDX-License-Identifier: Apache-2.0 */
/* System properties: the part of the platform's property interface that vendor code uses.
 *
 * This build provides it as the small shared library libcutils_properties.so, whose table lives
 * in the process: it starts out with the entries of the file that the environment variable
 * VESK_PROPERTY_FILE names (lines "key=value"; "#" starts a comment line; blanks around the key
 * are dropped, the value is the rest of the line as it is), read once at the first call of
 * either function, and changes only through property_set. A device build links the platform's
 * own library instead; code that uses these two functions does not change.
 *
 * Both functions may be called from any thread at any time. */
#ifndef CUTILS_PROPERTIES_H
#define CUTILS_PROPERTIES_H

#ifdef __cplusplus
extern "C" {
#endif

/* Kept for code that sizes key buffers with it; property_set accepts keys of up to 256
 * characters. */
#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

/* Copies the value of key into value, a buffer of PROPERTY_VALUE_MAX bytes, or default_value
 * when the key is unset or its value is empty (a null default_value counts as ""). What is
 * copied keeps at most PROPERTY_VALUE_MAX - 1 characters and is always terminated. Returns the
 * number of characters copied. A null value returns -1 and writes nothing; a null key writes
 * "" into value and returns -1. */
__attribute__((visibility("default"))) int property_get(const char* key, char* value,
                                                        const char* default_value);

/* Sets key to value; an empty value makes property_get return its default again. Returns 0,
 * or a negative errno value: -EINVAL for a null key or value, an empty key or one that holds
 * '=' or a line break; -ENAMETOOLONG for a key longer than 256 characters; -E2BIG for a value
 * longer than PROPERTY_VALUE_MAX - 1 characters; -ENOMEM when the table cannot grow. A refused
 * call leaves the table as it was. */
__attribute__((visibility("default"))) int property_set(const char* key, const char* value);

#ifdef __cplusplus
}
#endif

#endif /* CUTILS_PROPERTIES_H */
