// Notice of what changed in a directory and in the subdirectories one asks
// for, as the system reports it: a reader that keeps what it read of the
// files there learns that nothing changed without looking at each file.
// Where the system gives no such notice, or not reliably for the file
// system the directory is on (network and user-space file systems do not
// see other machines' writes), there is no watch and the caller looks at
// the files itself.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace plr::platform {

class DirWatch {
 public:
  // nullptr where changes cannot be watched (see above) or the directory
  // cannot be opened.
  static std::unique_ptr<DirWatch> open(const std::string& dir);
  ~DirWatch();
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  // Starts watching the entries of the subdirectory name (anything written,
  // created, removed or renamed in it), or makes sure the watch is on the
  // directory that has that name now. False when it cannot be watched
  // (gone, or the system's limit of watches reached): the caller then looks
  // at it itself.
  bool watch(const std::string& name);
  void unwatch(const std::string& name);

  struct Changes {
    // Notices were lost or the directory itself went: whatever the caller
    // kept must be looked at again, and this watch is of no further use.
    bool lost = false;
    // Entries of the directory that came, went or were renamed (under
    // their old and their new name), each once. A name that came back may
    // be another directory than the one watched under it before: watching
    // it again follows the new one.
    std::vector<std::string> entries;
    // Watched subdirectories in which something changed, each once.
    std::vector<std::string> changed;
  };
  // What the system reported since the previous call; never waits. A
  // change made before the call that made it returned is reported here.
  Changes take();

 private:
  explicit DirWatch(int fd, int rootWatch, std::string dir)
      : fd_(fd), rootWatch_(rootWatch), dir_(std::move(dir)) {}
  int fd_;
  int rootWatch_;
  std::string dir_;
  std::unordered_map<int, std::string> names_;  // watch -> subdirectory
  std::unordered_map<std::string, int> watches_;
};

}  // namespace plr::platform
