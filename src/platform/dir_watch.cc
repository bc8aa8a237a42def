#include "platform/dir_watch.h"

#include <algorithm>

#if defined(__linux__)
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace plr::platform {

#if defined(__linux__)

namespace {

// File systems whose changes all pass through this machine's kernel, so
// that every write is reported. Others (NFS, SMB, FUSE, 9p and the like)
// are looked at file by file.
bool reportsEveryChange(long type) {
  switch (static_cast<unsigned long>(type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3, ext4
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case REISERFS_SUPER_MAGIC:
    case 0x3153464aUL:  // JFS
    case 0x2fc12fc1UL:  // ZFS
    case 0xca451a4eUL:  // bcachefs
      return true;
    default:
      return false;
  }
}

constexpr uint32_t kRootMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                               IN_ONLYDIR;
constexpr uint32_t kSubMask = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

std::unique_ptr<DirWatch> DirWatch::open(const std::string& dir) {
  struct statfs fs;
  if (::statfs(dir.c_str(), &fs) != 0 || !reportsEveryChange(fs.f_type)) return nullptr;
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  const int root = ::inotify_add_watch(fd, dir.c_str(), kRootMask);
  if (root < 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<DirWatch>(new DirWatch(fd, root, dir));
}

DirWatch::~DirWatch() { ::close(fd_); }

bool DirWatch::watch(const std::string& name) {
  const int wd = ::inotify_add_watch(fd_, (dir_ + "/" + name).c_str(), kSubMask);
  if (wd < 0) return false;
  // A directory that had another name keeps its watch: this name takes it
  // over. The watch of a directory that had this name and went elsewhere
  // is dropped, unless another name took that one over.
  if (const auto old = watches_.find(name); old != watches_.end() && old->second != wd) {
    if (const auto owner = names_.find(old->second); owner != names_.end() && owner->second == name) {
      names_.erase(owner);
      ::inotify_rm_watch(fd_, old->second);
    }
  }
  names_[wd] = name;
  watches_[name] = wd;
  return true;
}

void DirWatch::unwatch(const std::string& name) {
  const auto it = watches_.find(name);
  if (it == watches_.end()) return;
  const int wd = it->second;
  watches_.erase(it);
  const auto owner = names_.find(wd);
  if (owner != names_.end() && owner->second == name) {
    names_.erase(owner);
    ::inotify_rm_watch(fd_, wd);
  }
}

DirWatch::Changes DirWatch::take() {
  Changes out;
  alignas(inotify_event) char buf[64 << 10];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno != EAGAIN) out.lost = true;
      break;
    }
    if (n == 0) {
      out.lost = true;
      break;
    }
    for (ssize_t at = 0; at < n;) {
      inotify_event e;
      std::memcpy(&e, buf + at, sizeof e);
      at += static_cast<ssize_t>(sizeof e + e.len);
      if ((e.mask & IN_Q_OVERFLOW) != 0) {
        out.lost = true;
      } else if (e.wd == rootWatch_) {
        if ((e.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0) {
          out.lost = true;
        } else if (e.len > 0) {
          out.entries.emplace_back(buf + at - e.len);
        }
      } else if (const auto it = names_.find(e.wd); it != names_.end()) {
        out.changed.push_back(it->second);
        if ((e.mask & IN_IGNORED) != 0) {
          // The system dropped the watch (the directory went): the name
          // must be watched anew if it comes back.
          if (const auto w = watches_.find(it->second); w != watches_.end() && w->second == e.wd) watches_.erase(w);
          names_.erase(it);
        }
      }
    }
  }
  for (auto* names : {&out.changed, &out.entries}) {
    std::sort(names->begin(), names->end());
    names->erase(std::unique(names->begin(), names->end()), names->end());
  }
  return out;
}

#else

// No watch here: callers look at the files themselves.
std::unique_ptr<DirWatch> DirWatch::open(const std::string&) { return nullptr; }
DirWatch::~DirWatch() = default;
bool DirWatch::watch(const std::string&) { return false; }
void DirWatch::unwatch(const std::string&) {}
DirWatch::Changes DirWatch::take() { return {.lost = true}; }

#endif

}  // namespace plr::platform
