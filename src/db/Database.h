// The engine interface the operations use: a connection to a folder of
// Paradox tables (Db1), a table object (Tbl) and a query object (Qry), with
// the properties and calls the original data-access components offered.
// Every failure is an EDBEngineError, of the kind of failure it is.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/WorkProgress.h"
#include "paradox/format/Format.h"
#include "paradox/index/IndexDef.h"
#include "paradox/index/SortOptions.h"
#include "paradox/platform/Errors.h"
#include "paradox/replace/FileReplacement.h"
#include "paradox/rewrite/LayoutChange.h"
#include "paradox/rewrite/Reindex.h"
#include "paradox/table/Folder.h"

namespace paradox {
class FileSystem;
class PreparedRewrite;
class RewritesAhead;
}  // namespace paradox

namespace kalvon::db {

using paradox::EDatabaseError;
using paradox::EDBEngineError;
using paradox::ErrorKind;
using paradox::errorKindOf;
using paradox::errorMessageOf;
// A rewrite committed but not finished: it is finished when the folder is
// opened next.
using paradox::EUnfinishedReplacement;

// TIndexOptions and TIndexDef: the engine's index definition
// (paradox/index/IndexDef.h), the one type from a list of indexes to the
// builder.
using paradox::IndexOption;
using enum paradox::IndexOption;
using TIndexOptions = paradox::IndexOptions;
using TIndexDef = paradox::IndexDef;

class Database {
 public:
  Database();
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // NAME=VALUE lines; may change only while closed.
  std::vector<std::string> Params;

  bool Connected() const { return connected_; }
  void Open();
  void Close();

  // Replaces `list` by the folder's table names (no extension, no system or
  // temporary tables), sorted case-insensitively.
  void GetTableNames(std::vector<std::string>& list);

  // Whether the open folder holds the table (named with or without ".DB",
  // any letter case).
  bool TableExists(const std::string& name);

  // The folder of PATH=: as typed, one trailing separator dropped
  // (paradox::withoutTrailingSeparator, as DatabaseSession::DatabaseDir),
  // a root of one character kept whole; and the value of any parameter.
  std::string Path() const;
  std::string Param(const std::string& name) const;

  // The seam to the disk; the real file system unless a test sets another.
  paradox::FileSystem& Fs() const { return *fs_; }
  void SetFileSystem(paradox::FileSystem& fs) { fs_ = &fs; }

  // Progress of long work inside one table (records done of total).
  WorkProgress OnProgress;

  // The memory the sorts of an index rebuild share before they spill to
  // scratch files (the engine's default; tests lower it so that every sort
  // spills).
  paradox::SortOptions Sort;

  // Close() also closes the table and query objects bound to this connection.
  // An object destroyed before the connection takes itself off first.
  void registerClient(const void* owner, std::function<void()> onClose);
  void unregisterClient(const void* owner);

 private:
  bool connected_ = false;
  paradox::FileSystem* fs_;
  std::vector<std::pair<const void*, std::function<void()>>> clients_;
};

// The parameter lines of a connection to the shop's folder `folder` (the
// Paradox driver, BCD values off, the Hungarian language driver): every
// connection to a shop's folder is opened with these, PATH= the folder as
// typed.
std::vector<std::string> ConnectionParams(const std::string& folder);

struct Field {
  std::string FieldName;
  paradox::FieldType DataType;
  int Size = 0;  // n for CHAR(n), leader length for blobs and bytes, digits for BCD, else 0
};

class Table {
 public:
  explicit Table(Database& db);
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Set only while closed.
  const std::string& TableName() const { return tableName_; }
  void SetTableName(const std::string& name);
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool exclusive);

  bool Active() const;
  void SetActive(bool active);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }

  // Table open: the field of that name (case-insensitive), else an error.
  const Field& FieldByName(const std::string& name) const;
  // Table closed or open: the table's field names as stored now.
  void GetFieldNames(std::vector<std::string>& list);
  // Table closed or open: the table's fields (name, type, size) as stored now.
  void GetFields(std::vector<Field>& list);

  // The table's files as found in the open folder, for reading its records
  // with the engine's readers. A table whose interrupted rewrite is held
  // back (paradox::refuseHeldReplacement) is refused.
  paradox::TableLocation Location() const;

  // Table closed: rebuilds the primary index from the key in the header and
  // every secondary index from its own definition: one line per index
  // rebuilt, and one per index refused (its Alpha values cannot be ordered
  // here), whose files are left as they are.
  paradox::ReindexResult Reindex();
  // Checks the table and its indexes (reads only). One line per problem;
  // none when the table is sound.
  std::vector<std::string> Verify();

 private:
  struct OpenState;
  Database& db_;
  std::string tableName_;
  bool exclusive_ = false;
  std::unique_ptr<OpenState> open_;
};

// Changes of one table's layout and contents, made in one rewrite of it:
// CHAR fields widened (widenAlpha: name, new size), then CHAR fields
// appended (addAlpha: name, size; null in every record), then CHAR fields,
// old or new, set to a text in every record (setText). Nothing changes when
// any part cannot be made. The engine's own type, from the plan that names
// a change down to the rewrite that makes it.
using paradox::LayoutChange;

// Makes the change to the table `table` (the file name without ".DB"); the
// table must not be open. Progress reaches OnProgress.
void ChangeLayout(Database& db, const std::string& table, const LayoutChange& change);

// The changes of several tables, prepared ahead on the engine's threads
// (paradox::RewritesAhead) once the caller takes the first, as far as the
// disk has room for all not yet taken: each is committed only when the
// caller takes it (in order) and commits it, so that a change never taken leaves
// its table as it was. Progress reaches OnProgress on the thread that
// waits in Take().
class LayoutChangesAhead {
 public:
  // Each change with its table (the file name without ".DB").
  LayoutChangesAhead(Database& db,
                     const std::vector<std::pair<std::string, LayoutChange>>& changes);
  ~LayoutChangesAhead();
  LayoutChangesAhead(const LayoutChangesAhead&) = delete;
  LayoutChangesAhead& operator=(const LayoutChangesAhead&) = delete;

  // The i-th change, prepared, to commit; throws what stopped it.
  std::unique_ptr<paradox::PreparedRewrite> Take(std::size_t i);

 private:
  std::unique_ptr<paradox::RewritesAhead> ahead_;
};

class Query {
 public:
  explicit Query(Database& db);
  ~Query();

  // The statement's lines; the text executed is each line followed by CR LF.
  std::vector<std::string> SQL;
  void ExecSQL();
  // Executes INSERT statements into one table as one change: all the rows
  // or, when one fails, none (SQL is not used).
  void ExecInserts(const std::vector<std::string>& statements);

 private:
  Database& db_;
};

}  // namespace kalvon::db
