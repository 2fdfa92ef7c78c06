#include "driver/output.hpp"

#include <cstdarg>
#include <cstdio>

namespace driver {

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

std::string OffsetText(double dr, double r0) {
  std::string text = Format("%21.18lf", dr * r0);
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

std::string Description(const char* dr_text, const std::string& offset, int M,
                        const char* t0_text, const ValueRange& range, const char* f0_text,
                        const char* df_text) {
  std::string text = Format("%s\t%s\n%d\t%s\n%lf\t%lf", dr_text, offset.c_str(), M, t0_text,
                            range.min, range.max);
  if (f0_text != nullptr) text += Format("\n%s\t%s", f0_text, df_text);
  return text;
}

}  // namespace driver
