#ifndef MIRLO_MIRLO_H
#define MIRLO_MIRLO_H
/*
 * libmirlo: text conversions between UTF-8, UTF-16, the locale's multibyte
 * form and DOS code pages, printf-style formatting into UTF-8, and files
 * named in UTF-8.
 *
 * Conventions shared by every conversion:
 *
 *  - The result is the number of units written (bytes for UTF-8 and code
 *    pages, 16-bit units for UTF-16), not counting the terminator, or -1 with
 *    errno set:
 *      EILSEQ     the input is not valid: a malformed UTF-8 sequence, an
 *                 overlong form, a surrogate code point or a value above
 *                 U+10FFFF in UTF-8, an unpaired surrogate in UTF-16, a byte
 *                 the code page does not define or a character it cannot
 *                 represent. Nothing is ever replaced or skipped.
 *      E2BIG      the output does not fit the destination.
 *      EINVAL     a null source, or a code page the system does not know.
 *      EOVERFLOW  the output would be longer than INT_MAX units.
 *  - A null destination measures: the result is the number of units the
 *    conversion needs, terminator not counted.
 *  - The destination is never written beyond its size. The calls that take
 *    a zero-terminated source (utf8stoutf16s, utf16stoutf8s, utf8stombs,
 *    LocaleToUtf8) always terminate their output, so the destination must
 *    hold the text and the terminator. The calls that take a source length
 *    (Utf8ToUtf16, Utf16ToUtf8, OemToUtf8, Utf8ToOem) fill fixed-size fields:
 *    a terminator follows when there is room, and a destination exactly as
 *    large as the output gets none. On failure a destination with room holds
 *    an empty string.
 *  - Source and destination must not overlap.
 *  - A source length of MIRLO_NUL_TERMINATED means "up to the first zero";
 *    any other length is taken exactly, zeros included.
 */
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MIRLO_API __attribute__((visibility("default")))
#define MIRLO_NUL_TERMINATED ((size_t)-1)

/* UTF-8 (zero-terminated) to UTF-16; dstUnits is the destination's size in
 * 16-bit units. With dstUnits = n + 1 for a text of n units the destination
 * receives the n units and a zero unit. */
MIRLO_API int utf8stoutf16s(uint16_t* dst, const char* src, uint32_t dstUnits);

/* UTF-16 (zero-terminated) to UTF-8; dstBytes is the destination's size. */
MIRLO_API int utf16stoutf8s(char* dst, const uint16_t* src, uint32_t dstBytes);

/* UTF-8 (zero-terminated) to the multibyte form of the current LC_CTYPE
 * locale. A character the locale cannot represent is EILSEQ. */
MIRLO_API int utf8stombs(char* dst, const char* src, size_t dstBytes);

/* printf-style formatting into UTF-8, with the results of vsnprintf: the
 * length of the whole output, the destination always terminated when size is
 * above 0; a result of size or more means the output was cut. A cut never
 * splits a character. -1 with EILSEQ when the output is not valid UTF-8 (a
 * malformed argument), and the destination then holds an empty string. */
MIRLO_API int utf8vsnprintf(char* dst, size_t size, const char* format, va_list args);
MIRLO_API int Utf8FormatV(char* dst, size_t size, const char* format, va_list args);

/* Multibyte text of the current LC_CTYPE locale (zero-terminated) to UTF-8.
 * Call first with a null destination for the length. */
MIRLO_API int LocaleToUtf8(char* dst, size_t dstBytes, const char* src);

/* Between UTF-8 and the current DOS code page (of FAT names and labels).
 * Labels are fixed-size fields, so both take the source's length. */
MIRLO_API int OemToUtf8(char* dst, size_t dstBytes, const char* src, size_t srcBytes);
MIRLO_API int Utf8ToOem(char* dst, size_t dstBytes, const char* src, size_t srcBytes);
/* The current DOS code page: 437 until changed. Setting one the system's
 * converter does not know fails with EINVAL and keeps the current one. The
 * setting is process-wide. */
MIRLO_API int Utf8SetOemCodePage(unsigned codePage);
MIRLO_API unsigned Utf8GetOemCodePage(void);

/* The number of characters of a UTF-8 text, or -1 (EILSEQ) when it holds an
 * invalid sequence; a sequence cut off by the end of the source is invalid.
 * validBytes, when not null, receives the length in bytes of the valid
 * prefix (whole characters only), so a caller can cut the text there. */
MIRLO_API int Utf8Length(const char* src, size_t srcBytes, size_t* validBytes);

/* Between UTF-8 and UTF-16, with explicit lengths (NTFS names carry their
 * length; a zero unit is a character like any other). */
MIRLO_API int Utf8ToUtf16(uint16_t* dst, size_t dstUnits, const char* src, size_t srcBytes);
MIRLO_API int Utf16ToUtf8(char* dst, size_t dstBytes, const uint16_t* src, size_t srcUnits);

/* A file named by a UTF-8 path, created (or truncated) for writing with the
 * given mode; -1 and errno on failure, EILSEQ for a path that is not valid
 * UTF-8. utf8_write writes all of the data (retrying short writes) and
 * returns its size, or -1. utf8_close makes the data durable (fsync) before
 * closing and returns 0, or -1 when either step failed; the descriptor is
 * closed in every case. */
MIRLO_API int utf8_creat(const char* path, mode_t mode);
MIRLO_API ssize_t utf8_write(int fd, const void* data, size_t bytes);
MIRLO_API int utf8_close(int fd);

#ifdef __cplusplus
}
#endif

#endif /* MIRLO_MIRLO_H */
