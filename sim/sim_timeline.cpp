#include "sim_timeline.h"

namespace kelsim {

void timeline_thread_locked(const cpu_thread &) {}
void timeline_state_locked(const cpu_thread &, const char *, const char *) {}
void timeline_priority_locked(const cpu_thread &) {}

}  // namespace kelsim
