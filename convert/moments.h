#ifndef DESC_CONVERT_MOMENTS_H
#define DESC_CONVERT_MOMENTS_H

// Named moments between two steps. A test build stops the program at the
// moment DESC_CONVERT_STOP_AT names ("name", or "name:N" for its Nth
// time), so that a test acts exactly there (renames, writes) and then lets
// it go on; the program as shipped has no moments at all.

#ifdef DESC_CONVERT_MOMENTS
void moment(const char *name);
#else
inline void moment(const char *) {}
#endif

#endif
