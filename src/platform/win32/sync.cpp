/*
 * Implements Mutex and ConditionVariable with Win32 slim reader/writer locks and condition
 * variables, each stored in one pointer-sized field. A zeroed field is a ready object, so nothing
 * needs initializing or destroying.
 */
#include "platform/sync.h"

#include <windows.h>

namespace tarvelo::platform {
namespace {

// SRWLOCK and CONDITION_VARIABLE are one pointer each, zero when fresh.
static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*));

// Reinterprets the stored pointer field as the lock object itself.
PSRWLOCK srw(void*& p) { return reinterpret_cast<PSRWLOCK>(&p); }
PCONDITION_VARIABLE cv(void*& p) { return reinterpret_cast<PCONDITION_VARIABLE>(&p); }

}  // namespace

void Mutex::lock() noexcept { AcquireSRWLockExclusive(srw(lock_)); }
bool Mutex::try_lock() noexcept { return TryAcquireSRWLockExclusive(srw(lock_)) != 0; }
void Mutex::unlock() noexcept { ReleaseSRWLockExclusive(srw(lock_)); }

void ConditionVariable::notify_one() noexcept { WakeConditionVariable(cv(cv_)); }
void ConditionVariable::notify_all() noexcept { WakeAllConditionVariable(cv(cv_)); }

bool ConditionVariable::wait_ms(std::unique_lock<Mutex>& lock, unsigned long ms) noexcept {
    // The lock is released while the thread sleeps and held again on return; the return is false
    // on timeout or failure. Flag 0 selects exclusive mode, to match Mutex.
    return SleepConditionVariableSRW(cv(cv_), srw(lock.mutex()->lock_), ms, 0) != 0;
}

}  // namespace tarvelo::platform
