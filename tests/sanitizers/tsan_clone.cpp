// Linked into the test programs of the ThreadSanitizer build only.
//
// QProcess starts its child with clone(CLONE_VM | CLONE_VFORK): until it execs, the child runs on
// the parent's memory and on the thread-local state of the thread that started it.
// ThreadSanitizer's clone interceptor takes every clone for a fork, and in a child of a process
// with threads it marks the current thread as one whose reads, writes and locking are ignored from
// then on. With CLONE_VM that mark lands on the parent's own thread: the thread that started a
// server (a test's main thread, which is the GUI thread) would never be checked again, and every
// race it takes part in would go unreported. Such a clone goes straight to the C library here
// (the child only execs); any other clone still goes through ThreadSanitizer.
#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdarg>

extern "C" int clone(int (*fn)(void *), void *stack, int flags, void *arg, ...) noexcept
{
    // The optional arguments are read whether or not the flags ask for them, as the C library's
    // own clone does.
    va_list more;
    va_start(more, arg);
    auto *parentTid = va_arg(more, pid_t *);
    void *tls = va_arg(more, void *);
    auto *childTid = va_arg(more, pid_t *);
    va_end(more);
    using Clone = int (*)(int (*)(void *), void *, int, void *, ...);
    static const Clone library = [] {
        void *libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
        return libc != nullptr ? reinterpret_cast<Clone>(dlsym(libc, "clone")) : nullptr;
    }();
    static const Clone intercepted = reinterpret_cast<Clone>(dlsym(RTLD_NEXT, "clone"));
    const Clone target = (flags & CLONE_VM) != 0 && library != nullptr ? library : intercepted;
    return target(fn, stack, flags, arg, parentTid, tls, childTid);
}
