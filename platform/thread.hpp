// Worker threads: start a thread that runs a routine with an integer argument, wait for
// it to end, release its record. Every failure is reported as a result, never thrown.
#pragma once

#include <thread>

namespace platform {

// The routine a thread runs, called with the index given to StartThread. Its result
// is not kept.
using ThreadRoutine = int (*)(int index);

// Room for the record of one thread. The caller provides it, for instance as an array
// allocated in advance, and keeps it in place from StartThread to ReleaseThread; the
// layer holds no storage of its own.
struct ThreadSlot {
  alignas(std::thread) unsigned char storage[sizeof(std::thread)];
};

// A started thread; null stands for a thread that could not be started.
using ThreadHandle = ThreadSlot*;

// Starts a thread that runs routine(index) at once. Returns the slot as the thread's
// handle, or null when the system cannot start a thread; the slot is then unused.
// Everything the caller wrote before the call is visible to the routine.
ThreadHandle StartThread(ThreadSlot* slot, ThreadRoutine routine, int index);

// Blocks, without time-out, until the thread has returned from its routine. False when
// the thread cannot be waited for: it was waited for already, or the system refuses
// (waiting on itself, for instance). After a true result everything the thread wrote is
// visible to the caller. The handle must not have been released.
bool WaitThread(ThreadHandle thread);

// Ends the record of a thread that has been waited for, which frees the slot for
// another StartThread. False when the thread has not been waited for; the record is
// then kept, and the thread may still be waited for and released.
bool ReleaseThread(ThreadHandle thread);

namespace testing {

// Failures that tests can make the layer report, as the system would, to reach the
// failure paths of its callers. Set it only while no call into the layer is under way.
enum class Fault {
  kNone,     // normal operation
  kStart,    // StartThread starts nothing and returns null
  kWait,     // WaitThread waits for the thread to end, then reports failure
  kRelease,  // ReleaseThread releases the record, then reports failure
};

// The fault strikes every call of its kind after the first `after` calls, which succeed.
void SetFault(Fault fault, int after = 0);

}  // namespace testing

}  // namespace platform
