#pragma once

// The environment variables the engine reads; nothing else configures it.
namespace kavle::settings {

inline constexpr const char* num_threads = "KAVLE_NUM_THREADS";
inline constexpr const char* num_threads_alias = "KAVLE_NUM_CPUS";
inline constexpr const char* thread_stack_size = "KAVLE_THREAD_STACK_SIZE";
inline constexpr const char* backtrace = "KAVLE_BACKTRACE";

}  // namespace kavle::settings
