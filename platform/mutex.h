// Mutexes for objects that come and go: std::mutex and std::recursive_mutex
// that also give back, when destroyed, what the threading runtime made for
// them.
//
// With the Windows toolchain's POSIX threading runtime the standard mutexes
// are statically initialised and their destructors do nothing: the runtime
// allocates a record the first time one is locked (and, for a recursive one,
// an event the first time it is contended) and frees neither. An object that
// owns a mutex and lives for one connection, request or load of the library
// would leave a block, and often a handle, behind each time. On Windows these
// types destroy the native mutex in their destructor; elsewhere (glibc's
// mutexes own nothing) they are the standard types themselves.
//
// They are the standard types in every other respect (a Mutex is a
// std::mutex: std::unique_lock<std::mutex> and std::condition_variable take
// it). Use them for members and locals; a mutex at namespace scope keeps the
// standard type, as it may be locked by destructors that run after its own.
//
// Thread-safety: as the standard types. Destroying one that is locked or
// waited on is undefined, as it is for them.
#ifndef VT_PLATFORM_MUTEX_H_
#define VT_PLATFORM_MUTEX_H_

#include <mutex>

#ifdef _WIN32
#include <pthread.h>
#endif

namespace vt {

#ifdef _WIN32

class Mutex : public std::mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  ~Mutex() { pthread_mutex_destroy(native_handle()); }
};

class RecursiveMutex : public std::recursive_mutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;
  ~RecursiveMutex() { pthread_mutex_destroy(native_handle()); }
};

#else

using Mutex = std::mutex;
using RecursiveMutex = std::recursive_mutex;

#endif

}  // namespace vt

#endif  // VT_PLATFORM_MUTEX_H_
