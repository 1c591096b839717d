// SPDX-License-Identifier: Apache-2.0
// Strings, memory blocks, formatting, console output and the assertion
// handler, mapped onto the C library.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "kel.h"

char *kel_strdup(const char *s) { return strdup(s); }
char *kel_strstr(const char *s1, const char *s2) { return const_cast<char *>(strstr(s1, s2)); }
kel_int32_t kel_strcmp(const char *cs, const char *ct) { return strcmp(cs, ct); }
kel_size_t kel_strlen(const char *src) { return static_cast<kel_size_t>(strlen(src)); }
kel_int32_t kel_strncmp(const char *cs, const char *ct, kel_ubase_t count) { return strncmp(cs, ct, count); }
char *kel_strncpy(char *dest, const char *src, kel_ubase_t n) { return strncpy(dest, src, n); }

// The one unsigned comparison of the interface: a negative order comes back
// with its sign bit as the top bit.
kel_uint32_t kel_strcasecmp(const char *a, const char *b) { return static_cast<kel_uint32_t>(strcasecmp(a, b)); }

void *kel_memset(void *src, int c, kel_ubase_t n) { return memset(src, c, n); }
void *kel_memcpy(void *dest, const void *src, kel_ubase_t n) { return memcpy(dest, src, n); }
kel_int32_t kel_memcmp(const void *cs, const void *ct, kel_ubase_t count) { return memcmp(cs, ct, count); }
void *kel_memmove(void *dest, const void *src, kel_ubase_t n) { return memmove(dest, src, n); }

kel_int32_t kel_snprintf(char *buf, kel_size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(buf, size, format, ap);
    va_end(ap);
    return n;
}

kel_int32_t kel_sprintf(char *buf, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int n = vsprintf(buf, format, ap);
    va_end(ap);
    return n;
}

kel_int32_t kel_vsnprintf(char *buf, kel_size_t size, const char *fmt, va_list args)
{
    return vsnprintf(buf, size, fmt, args);
}

namespace {
// Console lines stay on the caller's stack: 80 characters and the NUL.
constexpr size_t kprintf_buffer = 81;
}  // namespace

void kel_kprintf(const char *fmt, ...)
{
    char buf[kprintf_buffer];
    va_list ap;
    va_start(ap, fmt);
    const int ret = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // Written as data: a '%' in the formatted text is not read again.
    if (ret > 0)
        printf("%s", buf);
}

void kel_assert_handler(const char *ex_string, const char *func, kel_size_t line)
{
    printf("UserAPP: (%s) assertion failed at function:%s, line number:%d \n", ex_string, func,
           static_cast<int>(line));
    exit(-1);
}
