#pragma once

#include <pthread.h>

namespace korvane {

// A lock for stores that are held for a lookup or two at a time. The runtimes' threads meet at
// these locks several times per request; a waiter that spins for the little while the holder
// needs skips the sleep and wake-up of a plain mutex: two system calls and a context switch.
class BriefMutex {
 public:
  BriefMutex() = default;
  ~BriefMutex() { pthread_mutex_destroy(&mutex_); }
  BriefMutex(const BriefMutex&) = delete;
  BriefMutex& operator=(const BriefMutex&) = delete;

  void lock() noexcept { pthread_mutex_lock(&mutex_); }
  bool try_lock() noexcept { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

}  // namespace korvane
