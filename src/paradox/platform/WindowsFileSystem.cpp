// FileSystem::real() for Windows: the engine's file access through the
// wide-character API (CreateFileW, ReadFile/WriteFile at an offset,
// FlushFileBuffers, MoveFileExW, DeleteFileW, FindFirstFileW).
//
// Paths are UTF-8 inside the program and UTF-16 at the system boundary, so a
// folder with accented letters and a UNC path (\\server\share\Kalvon\Data)
// work as any other. Every failure is an EDBEngineError naming the path and
// the system's reason, of the kind the system's error code says (a missing
// file, a full disk, a failed device, a sharing or lock violation); a read
// past the end of a file is a damaged file.
//
// Renames and folders. A rename is MoveFileExW with MOVEFILE_REPLACE_EXISTING
// and MOVEFILE_WRITE_THROUGH: it returns once the move is on the disk.
// Windows has no way to flush a folder, so syncDir() only checks that the
// folder is there. A replacement's order of events stays sound all the same:
// its journal is written and flushed, and the journal's own rename (the
// commit point) is written through before any file is renamed over an old
// one; should the machine stop before a rename of a file has reached the
// disk, the journal (or a temporary file no journal names) is still in the
// folder, and the recovery run when the folder is opened next finishes the
// committed replacement or deletes the uncommitted files.
//
// Sharing. Every handle this unit opens shares reading, writing and deletion
// with every other one, so the engine's own readers and locks never stand in
// the way of its own renames of the file. Windows will not replace or delete
// a file that is still open, even with deletion shared, so before a rename
// over a file or a deletion of it, this process's own handles on that name
// are closed: a reader of the old file can then read no more (the engine
// reads a replaced file no further), and a lock on it lapses, as a POSIX lock
// stays with the replaced file and does not cover the new one.
//
// Locks. A lock is a byte-range lock (LockFileEx) on one byte far beyond any
// table's end, so that it never blocks a read or write of the data; shared
// locks share that byte and an exclusive lock takes it alone. Another
// program's lock on any byte, or another program's handle that does not
// share deletion (an exclusive open), makes the file "in use".
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/platform/Paths.h"

namespace paradox {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// One system call moves at most this much.
constexpr DWORD kMaxChunk = DWORD{1} << 30;
// The locked byte: far beyond the largest table file (Paradox files stay
// below 4 GB), below the largest offset the system accepts.
constexpr std::uint64_t kLockOffset = std::uint64_t{0x7FFFFFFF} << 32;

// The system's text for an error code, without its trailing full stop and
// line break.
std::string systemMessage(DWORD err) {
  wchar_t* buf = nullptr;
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, err, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0)
    n = FormatMessageW(flags, nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n != 0 && buf != nullptr) {
    const int len =
        WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(), len, nullptr, nullptr);
  }
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = "system error " + std::to_string(err);
  return text;
}

bool isMissing(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME ||
         err == ERROR_BAD_NETPATH || err == ERROR_BAD_NET_NAME || err == ERROR_DIRECTORY;
}

ErrorKind errorKindOfCode(DWORD err) {
  if (isMissing(err)) return ErrorKind::Missing;
  switch (err) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ErrorKind::DiskFull;
    case ERROR_IO_DEVICE:
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_SECTOR_NOT_FOUND:
      return ErrorKind::IoError;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return ErrorKind::InUse;
    default:
      return ErrorKind::Other;
  }
}

[[noreturn]] void fail(const std::string& what, const std::string& path, DWORD err) {
  throw EDBEngineError(what + " " + path + ": " + systemMessage(err), errorKindOfCode(err));
}

// The path in UTF-16. A path with an embedded NUL would silently name a
// different file, and one that is not UTF-8 names none: both are refused.
std::wstring widePath(const std::string& what, const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    throw EDBEngineError(
        what + " " + path.substr(0, path.find('\0')) + ": path contains a NUL character",
        ErrorKind::Other);
  }
  if (path.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(),
                                    static_cast<int>(path.size()), nullptr, 0);
  if (n <= 0)
    throw EDBEngineError(what + " " + path + ": the path is not valid UTF-8", ErrorKind::Other);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()),
                      wide.data(), n);
  return wide;
}

std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

// The name the system gives a path: full, with letter case folded, so that
// two spellings of one file compare equal.
std::wstring nameKey(const std::wstring& path) {
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  std::wstring full(n, L'\0');
  if (n == 0 || (n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr)) == 0) full = path;
  full.resize(n == 0 ? full.size() : n);
  std::replace(full.begin(), full.end(), L'/', L'\\');
  if (!full.empty()) CharLowerBuffW(full.data(), static_cast<DWORD>(full.size()));
  return full;
}

// A handle of this process that must be closed before its file is replaced
// or deleted (see the file comment).
class Attached {
 public:
  virtual ~Attached() = default;
  virtual void release() = 0;
};

std::mutex attachedMutex;
std::multimap<std::wstring, Attached*> attached;

void attach(const std::wstring& key, Attached* a) {
  std::lock_guard<std::mutex> guard(attachedMutex);
  attached.emplace(key, a);
}

void detach(Attached* a) {
  std::lock_guard<std::mutex> guard(attachedMutex);
  std::erase_if(attached, [a](const auto& e) { return e.second == a; });
}

// Closes this process's handles on the file of that name.
void releaseHandlesOn(const std::wstring& key) {
  std::lock_guard<std::mutex> guard(attachedMutex);
  auto [from, to] = attached.equal_range(key);
  for (auto it = from; it != to; ++it) it->second->release();
  attached.erase(from, to);
}

// After a rename the handles of the moved file are known by its new name.
void renameHandles(const std::wstring& fromKey, const std::wstring& toKey) {
  std::lock_guard<std::mutex> guard(attachedMutex);
  auto [from, to] = attached.equal_range(fromKey);
  std::vector<Attached*> moved;
  for (auto it = from; it != to; ++it) moved.push_back(it->second);
  attached.erase(from, to);
  for (Attached* a : moved) attached.emplace(toKey, a);
}

OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return ov;
}

class WindowsReadableFile final : public ReadableFile, public Attached {
 public:
  WindowsReadableFile(HANDLE h, std::string path, const std::wstring& key)
      : handle_(h), path_(std::move(path)) {
    attach(key, this);
  }
  ~WindowsReadableFile() override {
    detach(this);
    release();
  }

  void release() override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

  std::uint64_t size() const override {
    LARGE_INTEGER n;
    if (!GetFileSizeEx(live("Cannot read"), &n)) fail("Cannot read", path_, GetLastError());
    return static_cast<std::uint64_t>(n.QuadPart);
  }

  void readAt(std::uint64_t offset, void* buf, std::size_t n) const override {
    auto* out = static_cast<char*>(buf);
    std::size_t done = 0;
    while (done < n) {
      const std::uint64_t pos = offset + done;
      if (pos < offset) pastEnd(offset, n);
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n - done, kMaxChunk));
      OVERLAPPED ov = at(pos);
      DWORD got = 0;
      if (!ReadFile(live("Cannot read"), out + done, chunk, &got, &ov)) {
        const DWORD err = GetLastError();
        if (err == ERROR_HANDLE_EOF) pastEnd(offset, n);
        fail("Cannot read", path_, err);
      }
      if (got == 0) pastEnd(offset, n);
      done += got;
    }
  }

  const std::string& path() const override { return path_; }

 private:
  HANDLE live(const char* what) const {
    std::lock_guard<std::mutex> guard(mutex_);
    if (handle_ == INVALID_HANDLE_VALUE)
      throw EDBEngineError(std::string(what) + " " + path_ + ": the file has been replaced",
                           ErrorKind::Other);
    return handle_;
  }

  [[noreturn]] void pastEnd(std::uint64_t offset, std::size_t n) const {
    throw EDBEngineError("Cannot read " + path_ + ": unexpected end of file (" + std::to_string(n) +
                             " bytes at offset " + std::to_string(offset) + ", file size " +
                             std::to_string(size()) + ")",
                         ErrorKind::Damaged);
  }

  mutable std::mutex mutex_;
  HANDLE handle_;
  std::string path_;
};

class WindowsWritableFile final : public WritableFile {
 public:
  WindowsWritableFile(HANDLE h, std::string path) : handle_(h), path_(std::move(path)) {}
  ~WindowsWritableFile() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }

  void append(const void* data, std::size_t n) override { writeAt(end_, data, n); }

  void writeAt(std::uint64_t offset, const void* data, std::size_t n) override {
    checkOpen("Cannot write");
    const auto* in = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < n) {
      const std::uint64_t pos = offset + done;
      if (pos < offset || pos >= kLockOffset)
        throw EDBEngineError("Cannot write " + path_ + ": offset beyond the largest file size",
                             ErrorKind::Other);
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n - done, kMaxChunk));
      OVERLAPPED ov = at(pos);
      DWORD put = 0;
      if (!WriteFile(handle_, in + done, chunk, &put, &ov))
        fail("Cannot write", path_, GetLastError());
      if (put == 0) fail("Cannot write", path_, ERROR_DISK_FULL);
      done += put;
    }
    end_ = std::max(end_, offset + n);
  }

  void sync() override {
    checkOpen("Cannot flush");
    if (!FlushFileBuffers(handle_)) fail("Cannot flush", path_, GetLastError());
  }

  void close() override {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    HANDLE h = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) fail("Cannot close", path_, GetLastError());
  }

  const std::string& path() const override { return path_; }

 private:
  void checkOpen(const char* what) const {
    if (handle_ == INVALID_HANDLE_VALUE)
      throw EDBEngineError(std::string(what) + " " + path_ + ": file is closed", ErrorKind::Other);
  }

  HANDLE handle_;
  std::string path_;
  std::uint64_t end_ = 0;
};

// The files this process holds exclusively, by volume and file index, with
// the number of locks sharing each hold.
struct FileIdentity {
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;
  bool operator==(const FileIdentity&) const = default;
};
struct ExclusiveHold {
  FileIdentity file;
  int holders;
};
std::mutex holdsMutex;
std::vector<ExclusiveHold> holds;

ExclusiveHold* findHold(const FileIdentity& file) {
  for (auto& h : holds)
    if (h.file == file) return &h;
  return nullptr;
}

class WindowsFileLock final : public FileLock, public Attached {
 public:
  // `handle` is null for a lock that shares this process's exclusive hold.
  WindowsFileLock(HANDLE handle, FileIdentity file, std::string path, LockMode mode,
                  const std::wstring& key)
      : FileLock(std::move(path), mode), handle_(handle), file_(file) {
    if (handle_ != nullptr) attach(key, this);
  }

  ~WindowsFileLock() override {
    if (mode() == LockMode::Exclusive) {
      std::lock_guard<std::mutex> guard(holdsMutex);
      if (ExclusiveHold* h = findHold(file_); h && --h->holders == 0)
        std::erase_if(holds, [](const ExclusiveHold& x) { return x.holders == 0; });
    }
    if (handle_ != nullptr) {
      detach(this);
      release();
    }
  }

  // Closing the handle drops its byte-range lock.
  void release() override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  std::mutex mutex_;
  HANDLE handle_;
  FileIdentity file_;
};

HANDLE openShared(const std::wstring& path, DWORD access) {
  return CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

// Takes (or, with `probe`, tries and drops) a lock on the lock byte, or on
// every byte for a probe of anyone's lock. False when another holder
// conflicts.
bool tryLock(HANDLE h, bool exclusive, bool everyByte, const std::string& path) {
  OVERLAPPED ov = at(everyByte ? 0 : kLockOffset);
  const DWORD lenLow = everyByte ? MAXDWORD : 1;
  const DWORD lenHigh = everyByte ? MAXDWORD : 0;
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (LockFileEx(h, flags, 0, lenLow, lenHigh, &ov)) return true;
  const DWORD err = GetLastError();
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_SHARING_VIOLATION || err == ERROR_IO_PENDING)
    return false;
  fail("Cannot lock", path, err);
}

[[noreturn]] void inUse(const std::string& path) {
  throw EDBEngineError("Table " + path + " is in use by another program", ErrorKind::InUse);
}

class HandleGuard {
 public:
  explicit HandleGuard(HANDLE h) : h_(h) {}
  ~HandleGuard() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  HANDLE get() const { return h_; }
  void reset(HANDLE h) {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = h;
  }
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  HANDLE h_;
};

// A folder made here and held open without sharing its deletion: while it
// is held, no program can rename it, delete it or put a link in its place,
// so its path keeps naming it and the calls go through the file system by
// path.
class WindowsHeldFolder final : public HeldFolder {
 public:
  WindowsHeldFolder(FileSystem& fs, HANDLE handle, std::string path)
      : fs_(fs), handle_(handle), path_(std::move(path)) {}
  ~WindowsHeldFolder() override { CloseHandle(handle_); }

  const std::string& path() const override { return path_; }
  std::unique_ptr<WritableFile> create(const std::string& name) override {
    return fs_.create(in(name));
  }
  void rename(const std::string& from, const std::string& to) override {
    fs_.rename(in(from), in(to));
  }
  void remove(const std::string& name) override { fs_.remove(in(name)); }
  void sync() override { fs_.syncDir(path_); }
  void applyOwnership(const std::string& name, const FileOwnership& from) override {
    fs_.applyOwnership(in(name), from);
  }

 private:
  std::string in(const std::string& name) const {
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("/\\:") != std::string::npos)
      throw EDBEngineError(joinPath(path_, name) + ": not a file name in the folder",
                           ErrorKind::Other);
    return joinPath(path_, name);
  }

  FileSystem& fs_;
  HANDLE handle_;
  std::string path_;
};

class WindowsFileSystem final : public FileSystem {
 public:
  std::unique_ptr<ReadableFile> openRead(const std::string& path) override {
    const std::wstring w = widePath("Cannot open", path);
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
      throw EDBEngineError("Cannot open " + path + ": Is a directory", ErrorKind::Other);
    HANDLE h = openShared(w, GENERIC_READ);
    if (h == INVALID_HANDLE_VALUE) fail("Cannot open", path, GetLastError());
    // Only a file on a disk is read: a pipe or a device in a table file's
    // place would be read without end or wait for a writer.
    if (GetFileType(h) != FILE_TYPE_DISK) {
      CloseHandle(h);
      throw EDBEngineError("Cannot open " + path + ": not a regular file", ErrorKind::Other);
    }
    return std::make_unique<WindowsReadableFile>(h, path, nameKey(w));
  }

  std::unique_ptr<WritableFile> create(const std::string& path) override {
    const std::wstring w = widePath("Cannot create", path);
    HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail("Cannot create", path, GetLastError());
    return std::make_unique<WindowsWritableFile>(h, path);
  }

  void rename(const std::string& from, const std::string& to) override {
    const std::string what = "Cannot rename " + from + " to";
    const std::wstring wf = widePath(what, from);
    const std::wstring wt = widePath(what, to);
    const std::wstring toKey = nameKey(wt);
    releaseHandlesOn(toKey);
    if (!MoveFileExW(wf.c_str(), wt.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      fail(what, to, GetLastError());
    renameHandles(nameKey(wf), toKey);
  }

  void remove(const std::string& path) override {
    const std::wstring w = widePath("Cannot delete", path);
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) fail("Cannot delete", path, GetLastError());
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT))
      throw EDBEngineError("Cannot delete " + path + ": Is a directory", ErrorKind::Other);
    releaseHandlesOn(nameKey(w));
    const BOOL ok = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(w.c_str())  // a link
                                                       : DeleteFileW(w.c_str());
    if (!ok) fail("Cannot delete", path, GetLastError());
  }

  void createFolder(const std::string& path) override {
    const std::wstring w = widePath("Cannot create folder", path);
    if (!CreateDirectoryW(w.c_str(), nullptr)) fail("Cannot create folder", path, GetLastError());
  }

  std::unique_ptr<HeldFolder> createHeldFolder(const std::string& path) override {
    const char* what = "Cannot create folder";
    createFolder(path);
    const std::wstring w = widePath(what, path);
    // Deletion not shared: the folder cannot be renamed or replaced while
    // held (an open for its attributes alone would take part in no sharing
    // check, hence the listing right). A reparse point (a link or junction
    // put in its place in the moment since it was made) is opened itself,
    // not followed, and refused.
    HandleGuard h(CreateFileW(w.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) fail(what, path, GetLastError());
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info)) fail(what, path, GetLastError());
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
      throw EDBEngineError(std::string(what) + " " + path +
                               ": another program put something else in its place as it was made",
                           ErrorKind::Other);
    return std::make_unique<WindowsHeldFolder>(*this, h.release(), path);
  }

  // Windows cannot flush a folder's entries (see the file comment): the
  // renames themselves are written through. The folder must exist.
  void syncDir(const std::string& dir) override {
    const std::wstring w = widePath("Cannot flush folder", dir);
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) fail("Cannot flush folder", dir, GetLastError());
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) fail("Cannot flush folder", dir, ERROR_DIRECTORY);
  }

  std::vector<DirEntry> list(const std::string& dir) override {
    std::wstring pattern = widePath("Cannot list folder", dir);
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    std::vector<DirEntry> out;
    if (find == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      if (err == ERROR_FILE_NOT_FOUND) return out;  // an empty root folder
      fail("Cannot list folder", dir, err);
    }
    do {
      const std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      const bool link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                        data.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
      out.push_back(DirEntry{narrow(name),
                             (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !link, link});
    } while (FindNextFileW(find, &data));
    const DWORD err = GetLastError();
    FindClose(find);
    if (err != ERROR_NO_MORE_FILES) fail("Cannot list folder", dir, err);
    std::sort(out.begin(), out.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
  }

  bool exists(const std::string& path) override {
    const DWORD attrs = GetFileAttributesW(widePath("Cannot check", path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      const DWORD err = GetLastError();
      if (isMissing(err)) return false;
      fail("Cannot check", path, err);
    }
    return !(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
  }

  bool isDirectory(const std::string& path) override {
    const DWORD attrs = GetFileAttributesW(widePath("Cannot check", path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      const DWORD err = GetLastError();
      if (isMissing(err)) return false;
      fail("Cannot check", path, err);
    }
    return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }

  std::unique_ptr<FileLock> lock(const std::string& path, LockMode mode) override {
    const bool exclusive = mode == LockMode::Exclusive;
    const std::wstring w = widePath("Cannot lock", path);
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
      throw EDBEngineError("Cannot open table " + path + ": not a regular file", ErrorKind::Other);
    // An exclusive lock is taken through a handle open for writing where the
    // file allows it; a read-only file is locked through a reading one.
    HandleGuard h(openShared(w, exclusive ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ));
    if (h.get() == INVALID_HANDLE_VALUE && exclusive && GetLastError() == ERROR_ACCESS_DENIED)
      h.reset(openShared(w, GENERIC_READ));
    if (h.get() == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      if (err == ERROR_SHARING_VIOLATION) inUse(path);  // opened exclusively by another program
      fail("Cannot open table", path, err);
    }
    if (GetFileType(h.get()) != FILE_TYPE_DISK)
      throw EDBEngineError("Cannot open table " + path + ": not a regular file", ErrorKind::Other);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info))
      fail("Cannot open table", path, GetLastError());
    const FileIdentity file{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};

    std::lock_guard<std::mutex> guard(holdsMutex);
    if (exclusive) {
      if (ExclusiveHold* hold = findHold(file)) {
        ++hold->holders;
        return std::make_unique<WindowsFileLock>(nullptr, file, path, mode, std::wstring());
      }
    }
    if (!tryLock(h.get(), exclusive, false, path)) inUse(path);
    if (exclusive) holds.push_back({file, 1});
    return std::make_unique<WindowsFileLock>(h.release(), file, path, mode, nameKey(w));
  }

  bool isInUse(const std::string& path) override {
    const std::wstring w = widePath("Cannot check whether", path);
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      const DWORD err = GetLastError();
      if (isMissing(err)) return false;
      fail("Cannot check whether", path + " is in use", err);
    }
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return false;
    // A program that opened the file without sharing its deletion (or
    // without sharing it at all) makes an open for deletion fail.
    {
      HandleGuard del(CreateFileW(w.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (del.get() == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_SHARING_VIOLATION) return true;
        if (isMissing(err)) return false;
        // A file we may not delete can still be looked at for locks.
      }
    }
    HandleGuard h(openShared(w, GENERIC_READ));
    if (h.get() == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      if (err == ERROR_SHARING_VIOLATION) return true;
      if (isMissing(err)) return false;
      fail("Cannot check whether", path + " is in use", err);
    }
    if (GetFileType(h.get()) != FILE_TYPE_DISK) return false;
    // A lock on any byte refuses an exclusive lock on every byte; ours is
    // dropped at once.
    if (!tryLock(h.get(), true, true, path)) return true;
    OVERLAPPED ov = at(0);
    UnlockFileEx(h.get(), 0, MAXDWORD, MAXDWORD, &ov);
    return false;
  }

  // Windows keeps no immutable mark; a read-only file can still be
  // replaced by a rename over it on some systems and not on others, and
  // the rename reports that itself.
  bool isProtectedFromChange(const std::string&) override { return false; }

  // DeleteFileW refuses a read-only file and, through a sharing violation,
  // a file another program keeps open without sharing its deletion; the
  // folder's permissions are the system's to judge when it deletes.
  std::string deletionRefusal(const std::string& path) override {
    const std::wstring w = widePath("Cannot delete", path);
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return {};  // gone already
    if (attrs & FILE_ATTRIBUTE_READONLY) return path + ": the file is read-only";
    HandleGuard del(CreateFileW(w.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (del.get() == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      if (!isMissing(err)) return path + ": " + systemMessage(err);
    }
    return {};
  }

  std::string scratchFolder() override {
    wchar_t buf[MAX_PATH + 2] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    std::string dir = n == 0 || n > MAX_PATH + 1 ? std::string(".") : narrow(std::wstring(buf, n));
    while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    return dir;
  }

  // The attributes stand for who may use a file. The owner and the access
  // list are the folder's to give: a new file made in the folder inherits
  // the folder's inheritable access entries, as every file other programs
  // make there does, and is owned by whoever makes it (giving it another
  // owner takes a privilege a shop's user does not hold). An access list
  // set by hand on one file is not carried over.
  FileOwnership fileOwnership(const std::string& path) override {
    const std::wstring w = widePath("Cannot look at", path);
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) fail("Cannot look at", path, GetLastError());
    FileOwnership o;
    o.known = true;
    o.attributes = attrs;
    return o;
  }

  // Hidden, system and not-indexed are carried over; archive is set, since
  // the file is new to a backup. Read-only never is: a file the engine
  // replaces is never read-only (writeRefusal() refuses it first), and a
  // read-only temporary file could not be deleted should the rewrite fail.
  void applyOwnership(const std::string& path, const FileOwnership& from) override {
    if (!from.known) return;
    constexpr DWORD kCarried =
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const std::string what = "Cannot give the attributes of the file it replaces to";
    const std::wstring w = widePath(what, path);
    if (!SetFileAttributesW(w.c_str(), (from.attributes & kCarried) | FILE_ATTRIBUTE_ARCHIVE))
      fail(what, path, GetLastError());
  }

  // The read-only attribute, then the access list: a file this user may
  // not open for writing. A sharing violation is another program's use,
  // which the locks report.
  std::string writeRefusal(const std::string& path) override {
    const std::wstring w = widePath("Cannot check", path);
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      const DWORD err = GetLastError();
      return isMissing(err) ? std::string() : systemMessage(err);
    }
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    if (attrs & FILE_ATTRIBUTE_READONLY) return "the file is read-only";
    HandleGuard h(CreateFileW(w.c_str(), FILE_WRITE_DATA, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
      return "this user may not write it";
    return {};
  }

  // An open that shares nothing fails with a sharing violation while any
  // other handle has the file open for reading, writing or deletion (the
  // file server enforces the sharing of every computer's opens).
  bool isHeldOpen(const std::string& path) override {
    const std::wstring w = widePath("Cannot check whether", path);
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      const DWORD err = GetLastError();
      if (isMissing(err)) return false;
      fail("Cannot check whether", path + " is open", err);
    }
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return false;
    HandleGuard h(CreateFileW(w.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) return true;
      if (isMissing(err)) return false;
      fail("Cannot check whether", path + " is open", err);
    }
    return false;
  }

  FileFacts fileFacts(const std::string& path) override {
    const std::wstring w = widePath("Cannot look at", path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data))
      fail("Cannot look at", path, GetLastError());
    const std::uint64_t ticks = (std::uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                data.ftLastWriteTime.dwLowDateTime;
    // FILETIME counts 100 ns from 1601-01-01.
    constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;
    const std::int64_t modified = ticks >= kUnixEpoch
                                      ? std::int64_t((ticks - kUnixEpoch) / 10000000u)
                                      : -std::int64_t((kUnixEpoch - ticks + 9999999u) / 10000000u);
    return {(std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow, modified};
  }

  // The bytes free to this user (within a disk quota, where one is set).
  std::uint64_t freeSpace(const std::string& dir) override {
    const std::wstring w = widePath("Cannot read the free space of", dir);
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(w.c_str(), &available, nullptr, nullptr))
      fail("Cannot read the free space of", dir, GetLastError());
    return available.QuadPart;
  }
};

}  // namespace

FileSystem& FileSystem::real() {
  static WindowsFileSystem fs;
  return fs;
}

}  // namespace paradox
