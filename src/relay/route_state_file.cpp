#include "relay/route_state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace tallowgate::relay {
namespace {

// Lines of slack before a compaction: a small state is not rewritten at
// every second change.
constexpr size_t kCompactionSlack = 64;

Error SystemError(const std::string& what, int err) {
  return Error::FromErrno(err, fmt::format("{}: {}", what, std::strerror(err)));
}

// write(2) until done; a short write (disk full) is retried, so the error
// comes back with the reason.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("write", errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadAll(int fd) {
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("read", errno));
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

RouteStateFile::StoredAddress RouteStateFile::StoreAddress(const std::optional<IPAddr>& addr) {
  if (!addr || !addr->IsValid()) return {};
  return {static_cast<uint8_t>(addr->Is4() ? 4 : 6), addr->As16()};
}

std::optional<IPAddr> RouteStateFile::RestoreAddress(uint8_t family, const IPAddr::V6Bytes& bytes) {
  if (family == 4) return IPAddr::V4(bytes[12], bytes[13], bytes[14], bytes[15]);
  if (family == 6) return IPAddr::V6(bytes);
  return std::nullopt;
}

size_t RouteStateFile::KeyHash::operator()(const RouteKey& key) const {
  // FNV-1a over the key's bytes.
  uint64_t h = 1469598103934665603ull;
  const auto mix = [&](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
  mix(key.Family);
  mix(key.PrefixLen);
  for (uint8_t b : key.Bytes) mix(b);
  return static_cast<size_t>(h);
}

RouteStateFile::Stored RouteStateFile::Store(const RouteRecord& record) {
  return Stored{StoreAddress(record.Gateway), StoreAddress(record.PreferredSource), record.Tag, record.MTU,
                record.Deadline, record.Interface};
}

RouteRecord RouteStateFile::Restore(const RouteKey& key, const Stored& stored) {
  RouteRecord record;
  record.Prefix = *RestoreAddress(key.Family, key.Bytes);
  record.PrefixLen = key.PrefixLen;
  record.Gateway = RestoreAddress(stored.Gateway.Family, stored.Gateway.Bytes);
  record.PreferredSource = RestoreAddress(stored.PreferredSource.Family, stored.PreferredSource.Bytes);
  record.Interface = stored.Interface;
  record.Tag = stored.Tag;
  record.MTU = stored.MTU;
  record.Deadline = stored.Deadline;
  return record;
}

Result<std::pair<std::unique_ptr<RouteStateFile>, LoadedRoutes>> RouteStateFile::Open(std::string path) {
  std::unique_ptr<RouteStateFile> file(new RouteStateFile(std::move(path)));
  const auto fail = [&](const Error& cause) { return Fail(cause.Wrap(fmt::format("reading route state {}", file->path_))); };
  LoadedRoutes loaded;
  const int fd = ::open(file->path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) return fail(SystemError("open", errno));
  if (fd < 0) {
    file->rewrite_ = true;  // the first Flush creates it, header first
    return std::pair{std::move(file), std::move(loaded)};
  }
  auto content = ReadAll(fd);
  ::close(fd);
  if (!content) return fail(content.error());
  loaded = ParseRouteState(*content);
  file->records_.reserve(loaded.Records.size());
  for (const RouteRecord& record : loaded.Records)
    file->records_.emplace(RouteKey::Of(record.Prefix, record.PrefixLen), Store(record));
  file->fileLines_ = loaded.Lines;
  // An empty file lacks its header: appending to it would make one that
  // reads as damaged.
  file->rewrite_ = content->empty() || loaded.Skipped > 0;
  file->damaged_ = loaded.Skipped > 0;
  return std::pair{std::move(file), std::move(loaded)};
}

RouteStateFile::~RouteStateFile() { CloseAppend(); }

void RouteStateFile::Put(const RouteRecord& record) {
  IPAddr prefix = record.Prefix;
  int prefixLen = record.PrefixLen;
  NormalizeRoutePrefix(prefix, prefixLen);
  const RouteKey key = RouteKey::Of(prefix, prefixLen);
  Stored stored = Store(record);
  std::lock_guard lock(mu_);
  auto [it, inserted] = records_.try_emplace(key);
  if (!inserted && it->second == stored) return;
  it->second = std::move(stored);
  NotePending(key);
}

void RouteStateFile::Remove(const IPAddr& given, int givenLen) {
  IPAddr prefix = given;
  int prefixLen = givenLen;
  NormalizeRoutePrefix(prefix, prefixLen);
  const RouteKey key = RouteKey::Of(prefix, prefixLen);
  std::lock_guard lock(mu_);
  if (records_.erase(key) == 0) return;
  NotePending(key);
}

void RouteStateFile::NotePending(const RouteKey& key) {
  pending_.push_back(key);
  if (pending_.size() > std::max(dedupeAt_, 2 * records_.size() + kCompactionSlack * 16)) {
    std::sort(pending_.begin(), pending_.end());
    pending_.erase(std::unique(pending_.begin(), pending_.end()), pending_.end());
    // Prefixes all distinct (churn while writes fail) are sorted again
    // only once their number has doubled.
    dedupeAt_ = 2 * pending_.size();
  }
}

bool RouteStateFile::Pending() const {
  std::lock_guard lock(mu_);
  return !pending_.empty() || damaged_;
}

size_t RouteStateFile::Size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

const std::string& RouteStateFile::Path() const { return path_; }

Status RouteStateFile::Flush() {
  // Taken under the lock, formatted outside it: each changed prefix's
  // state now (nullopt: removed), or for a rewrite every record.
  std::vector<std::pair<RouteKey, std::optional<Stored>>> taken;
  std::vector<RouteKey> keys;
  bool rewrite = rewrite_;
  {
    std::lock_guard lock(mu_);
    if (pending_.empty() && !damaged_) return {};
    std::sort(pending_.begin(), pending_.end());
    pending_.erase(std::unique(pending_.begin(), pending_.end()), pending_.end());
    rewrite = rewrite || damaged_ || fileLines_ + pending_.size() > 2 * records_.size() + kCompactionSlack;
    if (rewrite) {
      taken.reserve(records_.size());
      for (const auto& [key, stored] : records_) taken.emplace_back(key, stored);
    } else {
      taken.reserve(pending_.size());
      for (const RouteKey& key : pending_) {
        auto it = records_.find(key);
        taken.emplace_back(key, it == records_.end() ? std::nullopt : std::optional<Stored>(it->second));
      }
    }
    keys.swap(pending_);
    dedupeAt_ = 0;
  }
  std::string data;
  data.reserve(taken.size() * 96 + kRouteStateHeader.size() + 1);
  if (rewrite) {
    data += kRouteStateHeader;
    data += '\n';
  }
  for (const auto& [key, stored] : taken) {
    if (stored) {
      data += FormatRoutePut(Restore(key, *stored));
    } else {
      data += FormatRouteRemoval(*RestoreAddress(key.Family, key.Bytes), key.PrefixLen);
    }
  }
  Status st = rewrite ? Rewrite(data) : Append(data);
  if (!st) {
    std::lock_guard lock(mu_);
    // The prefixes are written again at the next Flush, in the state they
    // have then.
    pending_.insert(pending_.end(), keys.begin(), keys.end());
    return Fail(st.error().Wrap(fmt::format("writing route state {}", path_)));
  }
  if (rewrite) {
    fileLines_ = taken.size();
    std::lock_guard lock(mu_);
    damaged_ = false;
  } else {
    fileLines_ += taken.size();
  }
  return {};
}

Status RouteStateFile::Append(const std::string& lines) {
  Status st = OpenForAppend();
  if (st) st = WriteAll(appendFd_, lines);
  if (st && ::fdatasync(appendFd_) != 0) st = Fail(SystemError("fdatasync", errno));
  if (!st) {
    // Part of the lines may be in the file, the last one torn: appending
    // after it would glue the next line to the fragment, so the next Flush
    // writes the whole file anew.
    rewrite_ = true;
    CloseAppend();
  }
  return st;
}

Status RouteStateFile::Rewrite(const std::string& content) {
  CloseAppend();
  const std::string temp = path_ + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return Fail(SystemError(fmt::format("open {}", temp), errno));
  Status st = WriteAll(fd, content);
  // The data must be on disk before the rename makes it the file: else a
  // power cut can leave the new name pointing at an empty file.
  if (st && ::fsync(fd) != 0) st = Fail(SystemError("fsync", errno));
  if (::close(fd) != 0 && st) st = Fail(SystemError("close", errno));
  if (st && ::rename(temp.c_str(), path_.c_str()) != 0) st = Fail(SystemError("rename", errno));
  if (!st) {
    ::unlink(temp.c_str());
    return st;
  }
  // The rename is durable only once the folder's entry is.
  const std::string folder = Folder(path_);
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return Fail(SystemError(fmt::format("open {}", folder), errno));
  const bool synced = ::fsync(dirFd) == 0;
  const int err = errno;
  ::close(dirFd);
  if (!synced) return Fail(SystemError(fmt::format("fsync {}", folder), err));
  rewrite_ = false;
  return {};
}

Status RouteStateFile::OpenForAppend() {
  if (appendFd_ >= 0) return {};
  appendFd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (appendFd_ < 0) return Fail(SystemError("open", errno));
  return {};
}

void RouteStateFile::CloseAppend() {
  if (appendFd_ >= 0) ::close(appendFd_);
  appendFd_ = -1;
}

}  // namespace tallowgate::relay
