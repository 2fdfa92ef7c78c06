// Command-line conversions and the sinogram header, with the semantics of the C
// library's atof, atoi and "%d %d" but without their undefined behaviour on
// out-of-range numbers.
#pragma once

#include <cstdio>

namespace driver {

// As atof: leading white space, the longest numeric prefix, 0 without one. A value
// too large for a double comes out infinite, with its sign.
double ParseDouble(const char* text);

// As atoi: leading white space, an optional sign, decimal digits up to the first other
// character, 0 without digits. Values beyond the range of int saturate at INT_MIN or
// INT_MAX, so they act as out-of-range values for every check that follows.
int ParseInt(const char* text);

// The sinogram header: one line of at most 255 characters (up to and including its
// newline) read from the stream, holding N and M as "%d %d" reads them. Returns false
// when no line can be read, when the line does not start with two decimal integers
// that fit in an int, or when either is not positive. The samples start right after
// the line.
bool ReadHeader(std::FILE* in, int* N, int* M);

}  // namespace driver
