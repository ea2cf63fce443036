/* System properties: the part of the platform's property interface that vendor code uses. */
#ifndef CUTILS_PROPERTIES_H
#define CUTILS_PROPERTIES_H

#ifdef __cplusplus
extern "C" {
#endif

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

/* Copies the value of key into value (PROPERTY_VALUE_MAX bytes, always terminated), or
 * default_value when the key is unset or empty. Returns the length of what was copied. */
__attribute__((visibility("default"))) int property_get(const char *key, char *value,
                                                        const char *default_value);
/* Sets key to value. Returns 0, or a negative errno value. */
__attribute__((visibility("default"))) int property_set(const char *key, const char *value);

#ifdef __cplusplus
}
#endif

#endif /* CUTILS_PROPERTIES_H */
