// The state file: the routes the relay holds, on disk, durable across a
// power cut, and no longer than the routes it holds warrant.
//
// Changes are gathered in memory (Put, Remove) and written by Flush: as
// appended lines (route_state.h) with one fdatasync, or, when the file has
// grown past twice the records held (plus a little), when it was damaged,
// or after a failed write, as a whole new file written beside it, synced,
// renamed over it and the folder synced (rename is atomic: a reader sees
// the old file or the new one, never a mix). A crash during an append
// leaves at most a torn last line, which reading skips.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "relay/route_state.h"

namespace tallowgate::relay {

// The state file. Put, Remove and Size are called from one thread (the
// event loop's); Flush from that thread or from one other (a writer that
// keeps the disk's sync off the loop), never from two at once; Pending
// from either. Flush
// holds the lock that Put and Remove take only while it takes the changes
// (and, when it compacts, a copy of the records): the sync runs outside it.
class RouteStateFile {
 public:
  // Reads path (a missing file is an empty state). Never fails on damage: what reads is loaded,
  // the rest counted in Skipped, and the file is marked to be rewritten clean at the next Flush.
  // Fails only when the file exists and cannot be read ("reading route state PATH: ...").
  static Result<std::pair<std::unique_ptr<RouteStateFile>, LoadedRoutes>> Open(std::string path);
  ~RouteStateFile();
  RouteStateFile(const RouteStateFile&) = delete;
  RouteStateFile& operator=(const RouteStateFile&) = delete;

  // Installed or replaced (key: prefix and length), removed, or dropped.
  // The prefix is taken as the kernel holds it (NormalizeRoutePrefix: an
  // IPv4-mapped prefix is recorded as IPv4, length 0 as a host route). A
  // put equal to the record held, and the removal of a prefix not held,
  // change nothing.
  void Put(const RouteRecord& record);
  void Remove(const IPAddr& prefix, int prefixLen);
  // Whether changes wait to be written, and writing them durably (fsync). A power cut at any moment
  // leaves a file that restores every record of the last completed Flush. The file stays
  // proportional to the records held (compaction by atomic rewrite: temp file, fsync, rename, fsync
  // of the folder). Failure (disk full, read-only) keeps the changes pending for the next Flush
  // ("writing route state PATH: ..."), which then rewrites the whole file;
  // a change made during a failed Flush is kept over the one it took.
  bool Pending() const;
  Status Flush();
  size_t Size() const;  // records held
  const std::string& Path() const;

 private:
  explicit RouteStateFile(std::string path) : path_(std::move(path)) {}
  // A record without its prefix (the key holds it) and with addresses as
  // bytes: small, and copied without allocating (interface names fit in
  // the string's own room).
  struct StoredAddress {
    uint8_t Family = 0;  // 0 absent, 4, 6
    IPAddr::V6Bytes Bytes{};
    bool operator==(const StoredAddress&) const = default;
  };
  struct Stored {
    StoredAddress Gateway, PreferredSource;
    packet::VlanTag Tag;
    netlink::MTUConfig MTU;
    std::optional<int64_t> Deadline;
    std::string Interface;
    bool operator==(const Stored&) const = default;
  };
  struct KeyHash {
    size_t operator()(const RouteKey& key) const;
  };
  static StoredAddress StoreAddress(const std::optional<IPAddr>& addr);
  static std::optional<IPAddr> RestoreAddress(uint8_t family, const IPAddr::V6Bytes& bytes);
  static Stored Store(const RouteRecord& record);
  static RouteRecord Restore(const RouteKey& key, const Stored& stored);

  // Adds a changed prefix to pending_; mu_ held.
  void NotePending(const RouteKey& key);
  Status Append(const std::string& lines);
  Status Rewrite(const std::string& content);
  Status OpenForAppend();
  void CloseAppend();

  const std::string path_;
  mutable std::mutex mu_;
  // The live set as the file will hold it after the next Flush. Guarded
  // by mu_.
  std::unordered_map<RouteKey, Stored, KeyHash> records_;
  // The prefixes changed since the last Flush took them, repeats allowed
  // (Flush writes each one's state once) until they outnumber the records
  // held twice over, so that flushes failing for hours hold no more than
  // that. Guarded by mu_.
  std::vector<RouteKey> pending_;
  size_t dedupeAt_ = 0;   // guarded by mu_: the size of pending_ that has it deduplicated
  bool damaged_ = false;  // guarded by mu_: the file must be rewritten even with nothing pending
  // Flush's own.
  size_t fileLines_ = 0;  // change lines in the file on disk
  bool rewrite_ = false;  // the next Flush writes a whole new file
  int appendFd_ = -1;
};

}  // namespace tallowgate::relay
