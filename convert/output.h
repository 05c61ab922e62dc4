#ifndef DESC_CONVERT_OUTPUT_H
#define DESC_CONVERT_OUTPUT_H

// The program's standard output and standard error, written by the retried
// write: stdio gives up on a write that a signal interrupts, and drops what
// it held. Only the entry point and its options print.

/// Adds `text` to standard output, which goes out once its buffer is full
/// or at flush_out.
void put_out(const char *text);
/// The same, as printf formats it.
void put_outf(const char *format, ...) __attribute__((format(printf, 1, 2)));
/// Writes out what standard output holds. Returns the errno of the first
/// write that failed, since the start, or 0.
int flush_out();
/// One line on standard error, as printf formats it, written whole.
void put_err(const char *format, ...) __attribute__((format(printf, 1, 2)));

#endif
