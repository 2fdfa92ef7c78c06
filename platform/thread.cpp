#include "platform/thread.hpp"

#include <exception>
#include <new>
#include <system_error>

namespace platform {
namespace {

// Injected failure; kNone outside tests. It strikes once `spared` calls of its kind
// have succeeded.
testing::Fault fault = testing::Fault::kNone;
int spared = 0;

bool Strikes(testing::Fault kind) {
  if (fault != kind) return false;
  if (spared > 0) {
    --spared;
    return false;
  }
  return true;
}

std::thread& Record(ThreadHandle thread) {
  return *std::launder(reinterpret_cast<std::thread*>(thread->storage));
}

}  // namespace

ThreadHandle StartThread(ThreadSlot* slot, ThreadRoutine routine, int index) {
  if (Strikes(testing::Fault::kStart)) return nullptr;
  try {
    ::new (static_cast<void*>(slot->storage)) std::thread(routine, index);
  } catch (const std::exception&) {
    // std::system_error when the system refuses a thread, std::bad_alloc when the
    // thread's start record finds no memory; either way no thread was started.
    return nullptr;
  }
  return slot;
}

bool WaitThread(ThreadHandle thread) {
  std::thread& record = Record(thread);
  if (!record.joinable()) return false;
  try {
    record.join();
  } catch (const std::system_error&) {
    return false;
  }
  // An injected failure comes after the real wait, so that no thread outlives it.
  return !Strikes(testing::Fault::kWait);
}

bool ReleaseThread(ThreadHandle thread) {
  std::thread& record = Record(thread);
  if (record.joinable()) return false;
  record.~thread();
  return !Strikes(testing::Fault::kRelease);
}

namespace testing {

void SetFault(Fault injected, int after) {
  fault = injected;
  spared = after;
}

}  // namespace testing

}  // namespace platform
