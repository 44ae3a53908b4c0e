/*
 * Three maps keyed by path hold the rows, the hash of the content each row shows, and the content
 * that last failed to read. reconcile runs from discovery's list and makes or drops rows;
 * showParse and the setters then write each outcome onto them. setStatus wipes the fault fields,
 * so setFault has to come after it. During a pass, mark is taken before startSyncing, so that
 * restore can undo it.
 */
#include "watcher/file_table.h"

#include <set>
#include <utility>

#include "base/strings.h"
#include "base/text.h"
#include "platform/paths.h"
#include "watcher/discovery.h"

namespace grimtally {
namespace {

// Drops the fraction: 5'900'000'000 ns gives 5.
std::int64_t unixSeconds(std::int64_t ns) { return ns / 1'000'000'000; }

WatchedFileInfo newRow(const std::string& path) {
  WatchedFileInfo row;
  row.Path = path;
  row.FileName = nativepath::base(path);
  row.Account = extractAccountName(path);
  return row;
}

}  // namespace

std::vector<std::string> FileTable::reconcile(const std::vector<FoundFile>& found) {
  std::set<std::string> listed;
  for (const FoundFile& f : found) {
    listed.insert(f.path);
    // The path is already in listed, so a file without a look keeps an existing row but gets no
    // new one.
    if (!f.look) continue;
    auto [it, added] = rows_.try_emplace(f.path);
    WatchedFileInfo& row = it->second;
    if (added) {
      row = newRow(f.path);
      row.Status = FileStatus::Pending;
      row.Guilds.emplace();
    }
    row.SizeBytes = f.look->size;
    row.ModTime = unixSeconds(f.look->modTimeNs);
  }
  std::vector<std::string> gone;
  for (auto it = rows_.begin(); it != rows_.end();) {
    if (listed.contains(it->first)) {
      ++it;
      continue;
    }
    // These erases need it->first, so they come before the row itself goes. A file that returns
    // later starts with no shown hash and no failure history.
    shownHash_.erase(it->first);
    unreadable_.erase(it->first);
    gone.push_back(it->first);
    it = rows_.erase(it);
  }
  return gone;
}

const WatchedFileInfo* FileTable::row(const std::string& path) const {
  auto it = rows_.find(path);
  return it == rows_.end() ? nullptr : &it->second;
}

WatchedFileInfo* FileTable::find(const std::string& path) {
  auto it = rows_.find(path);
  return it == rows_.end() ? nullptr : &it->second;
}

std::string FileTable::shownHash(const std::string& path) const {
  auto it = shownHash_.find(path);
  return it == shownHash_.end() ? std::string() : it->second;
}

void FileTable::showParse(const std::string& path, ShownParse shown, FileStatus status,
                          std::int64_t syncedAt, bool justUploaded) {
  // Set even when the status is Syncing: this hash tells what the row shows, not what has been
  // uploaded.
  shownHash_[path] = std::move(shown.hash);
  auto [it, added] = rows_.try_emplace(path);
  WatchedFileInfo& row = it->second;
  if (added) row = newRow(path);
  row.DBName = std::move(shown.dbName);
  row.Status = status;
  row.LastError.clear();
  row.Fault.clear();
  row.Damaged = false;
  row.NoPermission = false;
  row.Guilds = std::move(shown.guilds);
  // Damage overrides the status passed in: even a Synced result shows as Error, while the sync
  // time below is still updated.
  if (!shown.damage.empty()) {
    // The rest went up, and the row says what was not.
    row.Status = FileStatus::Error;
    row.Fault = shortenText(shown.damage, kShownErrorBytes);
    row.LastError = shortenText(
        cat("This file looks damaged: ", shown.damage, ". Nothing of that partition is sent."),
        kShownErrorBytes);
    row.Damaged = true;
  }
  // With syncedAt 500 and no upload, a row at 0 becomes 500 and a row at 800 stays 800; an upload
  // overwrites either.
  if (justUploaded) {
    row.LastSyncAt = syncedAt;
  } else if (row.LastSyncAt == 0 && syncedAt > 0) {
    row.LastSyncAt = syncedAt;
  }
}

void FileTable::startSyncing(const std::string& path) {
  syncing_ = true;
  if (WatchedFileInfo* row = find(path)) row->Status = FileStatus::Syncing;
}

// A path without a row gives the default mark, Pending with no text.
FileTable::Mark FileTable::mark(const std::string& path) const {
  Mark m;
  if (const WatchedFileInfo* r = row(path)) {
    m.status = r->Status;
    m.lastError = r->LastError;
  }
  return m;
}

void FileTable::restore(const std::string& path, const Mark& mark) {
  // Any other status means the pass has already set an outcome, which must not be overwritten.
  if (WatchedFileInfo* row = find(path); row && row->Status == FileStatus::Syncing) {
    row->Status = mark.status;
    row->LastError = mark.lastError;
  }
}

void FileTable::setStatus(const std::string& path, FileStatus status, std::string_view lastError) {
  WatchedFileInfo* row = find(path);
  if (!row) return;
  row->Status = status;
  row->LastError = shortenText(lastError, kShownErrorBytes);
  row->Fault.clear();
  row->Damaged = false;
  row->NoPermission = false;
}

bool FileTable::setNoPermission(const std::string& path, std::string_view lastError) {
  WatchedFileInfo* row = find(path);
  if (!row) return false;
  // Read before setStatus, which clears the flag; otherwise each repeat would count as new and be
  // logged again.
  const bool already = row->NoPermission;
  setStatus(path, FileStatus::Error, lastError);
  row->NoPermission = true;
  return !already;
}

void FileTable::setFault(const std::string& path, std::string_view fault, bool damaged) {
  WatchedFileInfo* row = find(path);
  if (!row) return;
  row->Fault = shortenText(fault, kShownErrorBytes);
  row->Damaged = damaged;
}

void FileTable::setLook(const std::string& path, const FileInfo& look) {
  WatchedFileInfo* row = find(path);
  if (!row) return;
  row->SizeBytes = look.size;
  row->ModTime = unixSeconds(look.modTimeNs);
}

void FileTable::setBatch(const std::string& path, std::int64_t batch, std::int64_t batches) {
  WatchedFileInfo* row = find(path);
  if (!row) return;
  row->Batch = batch;
  row->Batches = batches;
}

FileTable::UnreadableVerdict FileTable::noteUnreadable(const std::string& path,
                                                       const std::string& hash,
                                                       std::int64_t nowUnix) {
  auto [it, added] = unreadable_.try_emplace(path);
  Unreadable& seen = it->second;
  UnreadableVerdict v;
  // A fresh entry has since at 0, so it must be filled here before the age is taken.
  if (added || seen.hash != hash) {
    seen = Unreadable{hash, nowUnix, false};
    v.newContent = true;
  }
  // The same hash first failing at 1000 is not damaged at 1119; at 1120 it is damaged and
  // firstDamaged, and at 1180 only damaged. Another hash restarts the count.
  v.damaged = nowUnix - seen.since >= kDamagedAfter.count();
  v.firstDamaged = v.damaged && !seen.reported;
  if (v.damaged) seen.reported = true;
  return v;
}

void FileTable::forgetUnreadable(const std::string& path) { unreadable_.erase(path); }

}  // namespace grimtally
