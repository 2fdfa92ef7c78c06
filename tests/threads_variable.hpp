// Sets CBP_THREADS (unsets it for null) for the life of the object, then restores it.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace testing_support {

class ThreadsVariable {
 public:
  explicit ThreadsVariable(const char* value) {
    if (const char* old = std::getenv("CBP_THREADS")) saved_ = old;
    Set(value);
  }
  explicit ThreadsVariable(int K) : ThreadsVariable(std::to_string(K).c_str()) {}
  ~ThreadsVariable() { Set(saved_ ? saved_->c_str() : nullptr); }
  ThreadsVariable(const ThreadsVariable&) = delete;
  ThreadsVariable& operator=(const ThreadsVariable&) = delete;

 private:
  static void Set(const char* value) {
    if (value) {
      setenv("CBP_THREADS", value, 1);
    } else {
      unsetenv("CBP_THREADS");
    }
  }
  std::optional<std::string> saved_;
};

}  // namespace testing_support
