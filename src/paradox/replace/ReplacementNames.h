// The names a replacement of a table's files (FileReplacement.h) gives its
// own files in the table's folder, in one place:
//   temporary file   <final name>.~kt<pid>-<n>-<seal>  e.g. ugyfel.DB.~kt1234-7-0c1f55aa
//   journal          <table base>.~kj                  e.g. ugyfel.~kj
// The process id and a counter make a temporary name unique among
// processes and within one; the seal, a hash of the rest of the name, tells
// a file this program made from another program's file of a similar name
// (and from one an earlier version made, which had none). Neither kind of name ends in ".DB", so no
// listing of tables takes one for a table; a scratch file named by
// temporaryNameFor() beside a table (a sort's runs) is a temporary file like
// any other, deleted by recoverFolder() when a crash leaves it behind.
//
// Guarantee: only names are looked at; nothing here touches the disk.
#pragma once

#include <optional>
#include <string>

namespace paradox {

// A fresh temporary name for `finalName` ("ugyfel.SRT.~kt1234-8-<seal>").
std::string temporaryNameFor(const std::string& finalName);

// For a temporary name, the final name it stands for ("ugyfel.DB" for
// "ugyfel.DB.~kt1234-7-<seal>", and for an earlier version's unsealed
// "ugyfel.DB.~kt1234-7"); nothing for any other name.
std::optional<std::string> finalNameOfTemporary(const std::string& name);

// Whether `name` is a temporary name with the right seal, as only
// temporaryNameFor() makes them: the one kind of leftover that may be
// deleted without a journal naming it.
bool isSealedTemporaryName(const std::string& name);

// The journal of the table `tableBase` ("ugyfel.~kj").
std::string journalNameOf(const std::string& tableBase);

// For a journal's name, its table's base ("ugyfel" for "ugyfel.~kj");
// nothing for any other name.
std::optional<std::string> tableOfJournal(const std::string& name);

// Whether `name` is one of a replacement's own files for the table
// `tableBase`: its journal or the temporary file of one of the table's
// files. While one is in the folder, a rewrite of the table is unfinished;
// recoverFolder() ends it.
bool isReplacementFileOf(const std::string& name, const std::string& tableBase);

}  // namespace paradox
