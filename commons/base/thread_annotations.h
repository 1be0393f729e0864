#pragma once
// Clang's thread-safety analysis checks at compile time that every member a
// mutex guards is touched only with that mutex held. The attributes mean
// nothing to g++, so they expand to nothing there.

#if defined(__clang__)
#define INSTALLER_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define INSTALLER_THREAD_ANNOTATION(x)
#endif

#define INSTALLER_CAPABILITY(x) INSTALLER_THREAD_ANNOTATION(capability(x))
#define INSTALLER_SCOPED_CAPABILITY INSTALLER_THREAD_ANNOTATION(scoped_lockable)
#define INSTALLER_GUARDED_BY(x) INSTALLER_THREAD_ANNOTATION(guarded_by(x))
#define INSTALLER_PT_GUARDED_BY(x) INSTALLER_THREAD_ANNOTATION(pt_guarded_by(x))
#define INSTALLER_REQUIRES(...) INSTALLER_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define INSTALLER_EXCLUDES(...) INSTALLER_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define INSTALLER_ACQUIRE(...) INSTALLER_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define INSTALLER_RELEASE(...) INSTALLER_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define INSTALLER_TRY_ACQUIRE(...) INSTALLER_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define INSTALLER_RETURN_CAPABILITY(x) INSTALLER_THREAD_ANNOTATION(lock_returned(x))
#define INSTALLER_NO_THREAD_SAFETY_ANALYSIS INSTALLER_THREAD_ANNOTATION(no_thread_safety_analysis)
