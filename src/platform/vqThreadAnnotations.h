/*
 * Macros that attach Clang's thread-safety attributes to lock types, guards, data and functions,
 * so that the compiler can check which locks are held where. They all go through
 * VQ_THREAD_ANNOTATION, and none of them locks anything at run time.
 */
#pragma once

// Clang's thread-safety analysis (-Wthread-safety); empty for other compilers.
#if defined(__clang__)
#define VQ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VQ_THREAD_ANNOTATION(x)
#endif

#define VQ_CAPABILITY(x) VQ_THREAD_ANNOTATION(capability(x))
#define VQ_SCOPED_CAPABILITY VQ_THREAD_ANNOTATION(scoped_lockable)
#define VQ_GUARDED_BY(x) VQ_THREAD_ANNOTATION(guarded_by(x))
// Covers the data a pointer refers to, not the pointer itself.
#define VQ_PT_GUARDED_BY(x) VQ_THREAD_ANNOTATION(pt_guarded_by(x))
#define VQ_REQUIRES(...) VQ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VQ_EXCLUDES(...) VQ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VQ_ACQUIRE(...) VQ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VQ_RELEASE(...) VQ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VQ_ACQUIRE_SHARED(...) VQ_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define VQ_RELEASE_SHARED(...) VQ_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// Fits a release of either a shared or an exclusive hold.
#define VQ_RELEASE_GENERIC(...) VQ_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken.
#define VQ_TRY_ACQUIRE(...) VQ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VQ_ASSERT_CAPABILITY(x) VQ_THREAD_ANNOTATION(assert_capability(x))
#define VQ_NO_THREAD_SAFETY_ANALYSIS VQ_THREAD_ANNOTATION(no_thread_safety_analysis)
