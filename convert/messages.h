/*
 * Keeps the program's messages in one list of rows and expands that list twice: once into the
 * codes of an enum, once into an array of strings. Both expansions walk the same rows in the same
 * order, so a code's number is also the index of its text, and message_text relies on nothing else
 * to get from one to the other. A message is added, reworded or removed by changing one row, and
 * the code and the text follow together. The list macro stays defined after the header, while the
 * two helper macros that pick a part of a row are undefined once used.
 */
#ifndef DESC_CONVERT_MESSAGES_H
#define DESC_CONVERT_MESSAGES_H

// Every failure and notice the program can tell about a file, in one table,
// so that the manual can be held to each of them. They include nothing.

#define DESC_MESSAGE_TABLE(X)                                                                      \
    X(cannot_open, "cannot open")                                                                  \
    X(cannot_examine, "cannot examine")                                                            \
    X(cannot_read, "cannot read")                                                                  \
    X(cannot_write, "cannot write")                                                                \
    X(cannot_close, "cannot close")                                                                \
    X(cannot_flush, "cannot flush to disk")                                                        \
    X(not_regular, "not a regular file")                                                           \
    X(path_too_long, "path too long")                                                              \
    X(work_path_too_long, "work directory path too long")                                          \
    X(cannot_open_work, "cannot open work directory")                                              \
    X(cannot_lock_work, "cannot lock work directory")                                              \
    X(work_not_writable, "the work directory is not writable by this user")                        \
    X(work_locked, "the work directory is locked by another process")                              \
    X(lock_not_private, "the lock file is not private to this user")                               \
    X(waiting, "waiting for another run to finish")                                                \
    X(cannot_remove_lock, "cannot remove the lock file")                                           \
    X(cannot_hold_signals, "cannot hold off termination signals")                                  \
    X(backup_taken, "another file already has the backup name")                                    \
    X(backup_is_text, "the backup holds a text, not old records")                                  \
    X(neither_layout, "neither text nor the old file its backup holds")                            \
    X(damaged_text, "a text with a NUL byte in it, not old records")                               \
    X(address_line_feed, "the address holds a line feed")                                          \
    X(description_line_feed, "the description holds a line feed")                                  \
    X(cannot_remove_leftover_temp, "cannot remove leftover temporary file")                        \
    X(cannot_remove_leftover_copy, "cannot remove leftover backup copy")                           \
    X(cannot_create_temp, "cannot create temporary file")                                          \
    X(cannot_create_copy, "cannot create backup copy")                                             \
    X(cannot_make_backup, "cannot make backup")                                                    \
    X(cannot_give_backup, "cannot give the backup the old file's owner, mode and times")           \
    X(cannot_replace_unfinished, "cannot replace the unfinished backup copy")                      \
    X(cannot_give_text, "cannot give the text the old file's owner and mode")                      \
    X(cannot_give_text_attributes, "cannot give the text the old file's attributes")               \
    X(cannot_give_backup_attributes, "cannot give the backup the old file's attributes")           \
    X(cannot_clear_attributes, "cannot clear the attributes the work directory gives new files")   \
    X(cannot_flush_work, "cannot flush work directory")                                            \
    X(changed, "changed while it was being converted")                                             \
    X(other_file_kept, "another program wrote or renamed a file here; it is kept")                 \
    X(old_records_kept, "the old records are kept here")                                           \
    X(text_kept, "the text is kept here")                                                          \
    X(too_many_steps, "cannot record how to undo the next step; nothing more is done")             \
    X(cannot_replace, "cannot replace with the text")                                              \
    X(mount_point, "a mount point, which a rename cannot replace")                                 \
    X(cannot_remove_backup, "cannot remove the backup made by this run")                           \
    X(cannot_remove_copy, "cannot remove backup copy")                                             \
    X(cannot_remove_temp, "cannot remove temporary file")                                          \
    X(cannot_put_back_old, "cannot put back the old file; its bytes are in the backup")            \
    X(cannot_remove_text, "cannot remove the text")                                                \
    X(converted_not_flushed, "converted, but the work directory could not be flushed to disk")     \
    X(converted_leftover, "converted; this leftover of the backup's records could not be removed") \
    X(no_backup, "there is no backup to go back to")                                               \
    X(empty_not_reverted, "the database is empty, and the backup is not; not reverted")            \
    X(backup_changed, "the backup was changed after the conversion; not reverted")                 \
    X(text_changed, "the text was changed after the conversion; not reverted")                     \
    X(held_back, "not reverted, as the other database cannot be")                                  \
    X(cannot_put_backup_back, "cannot put the backup back")                                        \
    X(cannot_put_text_back, "cannot put the text back")                                            \
    X(reverted_not_flushed, "reverted, but the work directory could not be flushed to disk")       \
    X(text_changed_in_revert, "the text was changed during the revert; it is kept here")           \
    X(bytes_nowhere_else, "holds bytes found nowhere else; it is kept")                            \
    X(created_empty, "neither the database nor its backup exists; created an empty database")      \
    X(cannot_ignore, "cannot ignore")

// The code a failure record carries; its text comes from the table.
enum class desc_message {
// Keeps the first part of a row and drops the text. The name becomes an enumerator, so it must be
// a valid identifier and stand in the table once: a second row with the same name does not
// compile. As the enum is scoped, short names such as 'changed' or 'waiting' do not clash with
// others in the program.
#define DESC_MESSAGE_CODE(name, text) name,
    // No row sets a value, so the codes count up from 0 in table order: cannot_open is 0,
    // cannot_examine 1, cannot_read 2. A row put in the middle raises the number of each row below
    // it, so a number is good only within one build of the table.
    DESC_MESSAGE_TABLE(DESC_MESSAGE_CODE)
#undef DESC_MESSAGE_CODE
};

// Keeps the second part of a row. The comma after it matters: without it the compiler would join
// the neighbouring literals into one long string, and the array would have a single element. A
// comma inside the quotes, as in "converted, but the work directory...", does not split the row's
// arguments.
#define DESC_MESSAGE_TEXT(name, text) text,
// The array takes its length from the number of rows, so no count has to be kept in step. 'inline'
// lets each source file that includes the header share one array instead of defining its own.
inline constexpr const char *DESC_MESSAGES[] = {DESC_MESSAGE_TABLE(DESC_MESSAGE_TEXT)};
#undef DESC_MESSAGE_TEXT

/// The text of a message, as the user reads it.
constexpr const char *message_text(desc_message message)
{
    // A scoped enum does not turn into an index by itself, hence the cast: cannot_read is 2, and
    // element 2 is "cannot read". There is no range check, so the argument must be one of the
    // enumerators. The result points to a string literal, which lasts as long as the program and
    // must not be freed or written to.
    return DESC_MESSAGES[static_cast<int>(message)];
}

#endif
