#include "Helpers.h"

#include <stdarg.h>
#include <stdio.h>

// MSVCRT's own formatter. MinGW's C99 snprintf would bring in its floating-
// point formatting, 27 KB the program never uses. _vsnprintf leaves a buffer
// that the text fills unterminated and answers -1 when the text does not
// fit; here the buffer always ends in its terminator.
int FormatText(char *buffer, size_t size, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int length = _vsnprintf(buffer, size, format, arguments);
    va_end(arguments);
    if (length < 0 || (size_t)length >= size) {
        buffer[size - 1] = '\0';
        return -1;
    }
    return length;
}
