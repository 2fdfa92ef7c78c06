#include "driver/input.hpp"

#include <cctype>
#include <climits>
#include <cstdlib>

namespace driver {
namespace {

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads an optionally signed decimal integer after optional white space, as "%d"
// does. Returns false without digits or when the value does not fit in an int.
bool ScanInt(const char** cursor, int* value) {
  const char* s = *cursor;
  while (IsSpace(*s)) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = (*s++ == '-');
  if (!IsDigit(*s)) return false;
  long long v = 0;
  bool overflow = false;
  for (; IsDigit(*s); ++s) {
    if (!overflow) {
      v = v * 10 + (*s - '0');
      if (v > static_cast<long long>(INT_MAX) + 1) overflow = true;
    }
  }
  if (negative) v = -v;
  if (overflow || v > INT_MAX || v < INT_MIN) return false;
  *value = static_cast<int>(v);
  *cursor = s;
  return true;
}

}  // namespace

double ParseDouble(const char* text) { return std::strtod(text, nullptr); }

int ParseInt(const char* text) {
  const char* s = text;
  while (IsSpace(*s)) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = (*s++ == '-');
  long long v = 0;
  for (; IsDigit(*s); ++s) {
    v = v * 10 + (*s - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) {
      v = static_cast<long long>(INT_MAX) + 1;
    }
  }
  if (negative) v = -v;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

bool ReadHeader(std::FILE* in, int* N, int* M) {
  char line[256];
  if (std::fgets(line, sizeof line, in) == nullptr) return false;
  const char* cursor = line;
  if (!ScanInt(&cursor, N) || !ScanInt(&cursor, M)) return false;
  return *N > 0 && *M > 0;
}

}  // namespace driver
