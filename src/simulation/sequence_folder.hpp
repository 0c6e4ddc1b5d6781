// Who may write a sequence folder. Every writer of sequence folders starts
// the folder's settings.txt with a mark of its own, and writes only into a
// folder that is missing, empty or marked by itself: a recording, a
// sequence of another writer or any other folder of the user's is never
// written into.
#ifndef QUORVANE_SIMULATION_SEQUENCE_FOLDER_HPP
#define QUORVANE_SIMULATION_SEQUENCE_FOLDER_HPP

#include <string>

namespace simulation {

// The text of the folder's settings.txt; empty when there is none.
std::string sequenceSettingsText(const std::string& folder);

// Whether the writer whose settings start with `mark` may write `folder`.
bool writableSequenceFolder(const std::string& folder, const std::string& mark);

// Before writing a sequence into `folder`: refuses a file ("F is a file, not
// a folder: give a folder that ...") and a folder the writer of `mark` may
// not write ("F holds files this program did not write: it is not
// overwritten; give a folder that ..."), creates it, replaces its
// settings.txt by "MARK being written" (so that a folder half rewritten is
// never taken for a finished one, nor for someone else's), and removes the
// image folders of an earlier sequence (cam0, cam1, ..., depth), whose
// images past the new sequence's frames would stay beside it. Throws
// std::runtime_error.
void beginSequenceFolder(const std::string& folder, const std::string& mark);

// After the sequence is written: settings.txt becomes `settings` (which
// starts with the writer's mark).
void finishSequenceFolder(const std::string& folder, const std::string& settings);

}  // namespace simulation

#endif
