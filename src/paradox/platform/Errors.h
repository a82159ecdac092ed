// Errors of the table engine. Every failure of the engine is one of these
// exceptions, carrying a message that names what failed (usually the file)
// and, for the engine's own failures, the kind of failure it is, so that a
// caller that must tell "in use" from "missing" or "damaged" asks kind()
// instead of reading the message or probing the file again.
//
// The kind is set where the failure starts: by the file systems from the
// system's error (ENOSPC, EIO, ENOENT, a lock held elsewhere, ...), by the
// readers of the file formats when the bytes break the format, and by the
// sort orders, code pages and language drivers this engine has no rules
// for. An error that wraps another (a replacement that cannot be finished
// because the disk is full) keeps the kind of the one it wraps.
#pragma once

#include <iosfwd>
#include <stdexcept>
#include <string>

namespace paradox {

enum class ErrorKind {
  Other,        // none of those below: a statement, value or name the engine refuses
  InUse,        // another program (or another run) holds the table or file
  Missing,      // a file, folder, table or field that is not there
  Damaged,      // a file whose bytes break its format (header, blocks, index, blob)
  DiskFull,     // no room left on the disk or in the user's quota
  IoError,      // the device failed to read or write
  Unsupported,  // a sound file the engine cannot handle (sort order, code page, encryption)
  ReadOnly,     // a file this program may not change (read-only, not writable for its user)
};

// "InUse", "Missing", ...: the kind's name as written above.
const char* errorKindName(ErrorKind kind);
std::ostream& operator<<(std::ostream& out, ErrorKind kind);

// Any failure reported by the database layer.
class EDatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure of the table engine itself: a file that cannot be read, parsed,
// written or locked, a statement that cannot be executed. The kind has no
// default: every throw says which kind its failure is.
class EDBEngineError : public EDatabaseError {
 public:
  EDBEngineError(const std::string& message, ErrorKind kind)
      : EDatabaseError(message), kind_(kind) {}

  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

// The kind of any exception: an engine error's own, Other for the rest.
ErrorKind errorKindOf(const std::exception& e);

// Throws EDBEngineError "<path>: <what>" of kind Damaged: the file's bytes
// break its format.
[[noreturn]] void throwDamaged(const std::string& path, const std::string& what);

// The message of any exception, as the user is shown it: its own, but
// "Out of memory" for a std::bad_alloc (whose own text names no cause a
// user knows). Memory runs out anywhere, not where one error starts, so the
// places that report an exception ask here.
std::string errorMessageOf(const std::exception& e);

// errorMessageOf() without a copy, for a handler that must not fail itself
// where memory has run out (the last one before the program's end).
const char* errorTextOf(const std::exception& e) noexcept;

}  // namespace paradox
