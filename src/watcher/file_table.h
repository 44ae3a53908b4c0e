#pragma once
// The file table: one row per SavedVariables file that discovery lists, what each row shows,
// and which content of a file could not be read. A plain value that reads no file and never
// waits; the watcher's lock guards it (see watcher.h).
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "watcher/status.h"

namespace grimtally {

// A file discovery listed, with its look when the file system gave one.
struct FoundFile {
  std::string path;
  std::optional<FileInfo> look;
};

// What a parse of one content puts on a row.
struct ShownParse {
  std::string hash;  // of the content parsed
  std::string dbName;
  std::vector<DetectedGuild> guilds;
  // What the reader left out of the file for looking damaged (a partition whole); "" for none.
  std::string damage;
};

class FileTable {
 public:
  // Brings the rows in line with discovery: a new file gets a "pending" row, a listed file's
  // size and time follow its look, a file not listed loses its row and all kept for it. A
  // file without a look keeps its row as it was, or gets none. Gives the paths that went.
  std::vector<std::string> reconcile(const std::vector<FoundFile>& found);

  const std::map<std::string, WatchedFileInfo>& rows() const { return rows_; }
  const WatchedFileInfo* row(const std::string& path) const;

  // The hash of the content whose parse the row shows; "" when none.
  std::string shownHash(const std::string& path) const;
  // The parse of `shown.hash` is what the row shows now, with `status`; a missing row is
  // made. Just uploaded, the row's last sync becomes `syncedAt`; otherwise `syncedAt` (the
  // committed state's) only fills a row that has none.
  void showParse(const std::string& path, ShownParse shown, FileStatus status,
                 std::int64_t syncedAt, bool justUploaded);

  // A file is taken past its unchanged check: its row says so, and the table is syncing until
  // the cycle's end (endSyncing), so the files between count as part of it. No row changes at
  // the end: each file's own outcome has set its row.
  void startSyncing(const std::string& path);
  void endSyncing() { syncing_ = false; }
  bool syncing() const { return syncing_; }

  // A row's status and text, to put back by restore when a pass ends without a new one.
  struct Mark {
    FileStatus status = FileStatus::Pending;
    std::string lastError;
  };
  Mark mark(const std::string& path) const;
  // Puts the mark back on a row that still says "syncing".
  void restore(const std::string& path, const Mark& mark);

  // The rest change an existing row only. A new status drops the row's fault.
  void setStatus(const std::string& path, FileStatus status, std::string_view lastError);
  void setFault(const std::string& path, std::string_view fault, bool damaged);
  // The row says this user may not read the file; true when it did not say so already.
  bool setNoPermission(const std::string& path, std::string_view lastError);
  void setLook(const std::string& path, const FileInfo& look);
  void setBatch(const std::string& path, std::int64_t batch, std::int64_t batches);

  // Content that could not be read, told apart by its hash: a save in progress gives new
  // content at each look, a damaged file the same content for kDamagedAfter.
  static constexpr std::chrono::seconds kDamagedAfter{120};
  struct UnreadableVerdict {
    bool newContent = false;    // not seen failing before: worth one log line
    bool damaged = false;       // the same content has failed for kDamagedAfter
    bool firstDamaged = false;  // and this is the first time that is found
  };
  UnreadableVerdict noteUnreadable(const std::string& path, const std::string& hash,
                                   std::int64_t nowUnix);
  void forgetUnreadable(const std::string& path);

 private:
  struct Unreadable {
    std::string hash;
    std::int64_t since = 0;  // Unix seconds of the first failed read of this content
    bool reported = false;   // found damaged once already
  };
  WatchedFileInfo* find(const std::string& path);

  std::map<std::string, WatchedFileInfo> rows_;
  std::map<std::string, std::string> shownHash_;
  std::map<std::string, Unreadable> unreadable_;
  bool syncing_ = false;
};

}  // namespace grimtally
